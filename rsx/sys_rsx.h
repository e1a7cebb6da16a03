#pragma once
// The RSX driver's system calls: a thin layer over the GCM state that brings the RSX up (local
// memory, the driver information and the gcm ISR event queue), maps IO memory, sets the FIFO,
// defines display buffers and reports where the driver's structures lie. The same layer delivers
// a user command to the guest when no user-command handler is installed through cellGcmSys.
#include <cstdint>

#include "src/core/syscall/syscall_table.h"

constexpr uint32_t SYS_RSX_MEMORY_HANDLE = 0x5A5A0001;
constexpr uint32_t SYS_RSX_CONTEXT_ID = 0x55555555;
constexpr uint64_t SYS_RSX_ISR_QUEUE_KEY = 0x8000000000005250;
constexpr uint32_t SYS_RSX_ISR_QUEUE_SIZE = 32;
constexpr uint32_t SYS_RSX_DEVICE_DISPLAY = 8;
constexpr uint32_t SYS_RSX_ATTRIBUTE_FIFO = 1, SYS_RSX_ATTRIBUTE_DISPLAY_BUFFER = 0x104;
// In the driver information.
constexpr uint32_t SYS_RSX_USER_ARGUMENT = 0x12CC, SYS_RSX_ISR_QUEUE_ID = 0x12D0;
constexpr uint32_t SYS_RSX_USER_EVENT = 0x80; // data2 of the event, and the handler bit it needs

// Stores the handlers of 666 to 677.
void sys_rsx_init(Lv2SyscallTable* table);

// The calls, with their guest arguments.
uint32_t sys_rsx_memory_allocate(uint32_t handle_out, uint32_t local_out, uint32_t size, uint32_t flags);
uint32_t sys_rsx_context_allocate(uint32_t id_out, uint32_t dma_control_out, uint32_t driver_info_out,
                                  uint32_t reports_out, uint64_t mode);
uint32_t sys_rsx_context_iomap(uint32_t io, uint32_t ea, uint32_t size);
uint32_t sys_rsx_context_iounmap(uint32_t io, uint32_t size);
uint32_t sys_rsx_context_attribute(uint32_t package, uint64_t a3, uint64_t a4, uint64_t a5);
uint32_t sys_rsx_device_map(uint32_t address_out, uint32_t second_out, uint64_t device);

// Once per process: the driver information and the gcm ISR queue.
void rsx_create_gcm_isr_queue(uint32_t size);
// The gcm ISR queue's id, 0 when there is none.
uint32_t rsx_gcm_isr_queue();
// A user command the walker met while no cellGcmSys user-command handler is installed.
void rsx_user_command(uint32_t argument);
