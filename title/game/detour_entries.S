// Entries of the stand-in's functions that the hooks detour: each 16-aligned, with the fixed
// prologue translated functions have (push of a register, then room on the stack, both calling
// conventions), calling its body with the context pointer still in its argument register.
    .text
.macro ENTRY label, body
    .p2align 4
    .globl \label
\label:
    push %rbx
    sub $0x20, %rsp
#ifdef __ELF__
    call \body@PLT
#else
    call \body
#endif
    add $0x20, %rsp
    pop %rbx
    ret
.endm
// An entry named after its body.
.macro SAME name
    ENTRY \name, \name\()_body
.endm
// The sound library's and the scene's entries, named name_entry.
.macro SUFFIXED name
    ENTRY \name\()_entry, \name\()_body
.endm

// The rollback tools' file functions and the shadow-box fit.
    SAME title_file_open
    SAME title_file_close
    SAME title_file_read
    SAME title_file_seek
    SAME title_inflate
    SAME title_shadow_fit
// The command evaluator.
    SAME title_command_eval
// The versus flow: the unlock check, the shop and the camera.
    SAME title_unlock_check
    SAME title_part_price
    SAME title_colour_price
    SAME title_part_bought
    SAME title_colour_bought
    SAME title_camera_setup
    SAME title_camera_set_mode
// The fight's six direct-call targets.
    SAME title_fight_call_a
    SAME title_fight_call_b
    SAME title_fight_call_c
    SAME title_fight_call_d
    SAME title_fight_call_e
    SAME title_fight_call_f
// The scene update, the generator, the ambient task and the sound library.
    SUFFIXED title_scene
    SUFFIXED title_tls_rand
    SUFFIXED title_ambient
    SUFFIXED title_lcg_step
    SUFFIXED title_malloc
    SUFFIXED title_free
    SUFFIXED title_snd_play
    SUFFIXED title_snd_tick
    SUFFIXED title_snd_stop_group
    SUFFIXED title_snd_stop_handle
    SUFFIXED title_snd_status
    SUFFIXED title_snd_stream_open
    SUFFIXED title_snd_stream_seek
    SUFFIXED title_snd_stream_close
    SUFFIXED title_snd_bank_set
    SUFFIXED title_snd_bank_load
    SUFFIXED title_snd_bank_free
    SUFFIXED title_snd_bank_touch
#ifdef __ELF__
    .section .note.GNU-stack,"",@progbits
#endif
