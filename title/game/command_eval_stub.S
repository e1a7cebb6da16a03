// The command evaluator's entry: a fixed prologue of the form translated functions have (push of a
// register, then room on the stack, both calling conventions), so the hooks can detour it. The
// context pointer stays in its argument register for the body.
    .text
    .p2align 4
    .globl title_command_eval
title_command_eval:
    push %rbx
    sub $0x20, %rsp
#ifdef __ELF__
    call title_command_eval_body@PLT
#else
    call title_command_eval_body
#endif
    add $0x20, %rsp
    pop %rbx
    ret
#ifdef __ELF__
    .section .note.GNU-stack,"",@progbits
#endif
