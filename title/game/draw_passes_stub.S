// The fight's six direct-call targets: the prologue translated functions have (push of a register,
// then room on the stack), each calling its body with the context left in its argument register.
    .text
.macro fight_call name
    .p2align 4
    .globl \name
\name:
    push %rbx
    sub $0x20, %rsp
#ifdef __ELF__
    call \name\()_body@PLT
#else
    call \name\()_body
#endif
    add $0x20, %rsp
    pop %rbx
    ret
.endm
    fight_call title_fight_call_a
    fight_call title_fight_call_b
    fight_call title_fight_call_c
    fight_call title_fight_call_d
    fight_call title_fight_call_e
    fight_call title_fight_call_f
#ifdef __ELF__
    .section .note.GNU-stack,"",@progbits
#endif
