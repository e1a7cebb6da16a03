// Entries of the scene update, the generator and the sound library with the fixed prologue of
// translated functions (push of a register, then room on the stack, both calling conventions), so
// the hooks can detour them. The context pointer stays in its argument register for the body.
    .text
.macro ENTRY name
    .p2align 4
    .globl \name\()_entry
\name\()_entry:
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
    ENTRY title_scene
    ENTRY title_tls_rand
    ENTRY title_ambient
    ENTRY title_lcg_step
    ENTRY title_malloc
    ENTRY title_free
    ENTRY title_snd_play
    ENTRY title_snd_tick
    ENTRY title_snd_stop_group
    ENTRY title_snd_stop_handle
    ENTRY title_snd_status
    ENTRY title_snd_stream_open
    ENTRY title_snd_stream_seek
    ENTRY title_snd_stream_close
    ENTRY title_snd_bank_set
    ENTRY title_snd_bank_load
    ENTRY title_snd_bank_free
    ENTRY title_snd_bank_touch
#ifdef __ELF__
    .section .note.GNU-stack,"",@progbits
#endif
