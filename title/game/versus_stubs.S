// Entries of the versus flow's functions that the hooks detour: the same fixed prologue as the
// command evaluator's (push of a register, then room on the stack, both calling conventions), each
// 16-aligned, calling its body with the context pointer still in its argument register.
#ifdef __ELF__
#define BODY(name) name##_body@PLT
#else
#define BODY(name) name##_body
#endif
#define ENTRY(name)          \
    .p2align 4;              \
    .globl name;             \
name:                        \
    push %rbx;               \
    sub $0x20, %rsp;         \
    call BODY(name);         \
    add $0x20, %rsp;         \
    pop %rbx;                \
    ret

    .text
ENTRY(title_unlock_check)
ENTRY(title_part_price)
ENTRY(title_colour_price)
ENTRY(title_part_bought)
ENTRY(title_colour_bought)
ENTRY(title_camera_setup)
ENTRY(title_camera_set_mode)
#ifdef __ELF__
    .section .note.GNU-stack,"",@progbits
#endif
