// The presenter's surface on the game window. On X11 it talks to the server through a connection
// of its own: Mesa's software path writes each image through the surface's connection, and on the
// window's own connection that write would hold the socket that the window's event loop reads.
#define VK_USE_PLATFORM_XLIB_KHR
#include <SDL.h>
#include <SDL_syswm.h>
#include <SDL_vulkan.h>

#include "gpu/vulkan/vk_internal.h"

namespace {

VkSurfaceKHR own_x11_surface(VkInstance instance, Window window, Display** display) {
    auto create = reinterpret_cast<PFN_vkCreateXlibSurfaceKHR>(
        vkGetInstanceProcAddr(instance, "vkCreateXlibSurfaceKHR"));
    if (!create) return VK_NULL_HANDLE;
    *display = XOpenDisplay(nullptr);
    if (!*display) return VK_NULL_HANDLE;
    VkXlibSurfaceCreateInfoKHR info{VK_STRUCTURE_TYPE_XLIB_SURFACE_CREATE_INFO_KHR};
    info.dpy = *display;
    info.window = window;
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    if (create(instance, &info, nullptr, &surface) == VK_SUCCESS) return surface;
    XCloseDisplay(*display);
    *display = nullptr;
    return VK_NULL_HANDLE;
}

} // namespace

VkSurfaceKHR vk_window_surface(VkInstance instance, SDL_Window* window, void** connection) {
    *connection = nullptr;
    SDL_SysWMinfo wm;
    SDL_VERSION(&wm.version);
    if (SDL_GetWindowWMInfo(window, &wm) && wm.subsystem == SDL_SYSWM_X11) {
        Display* display = nullptr;
        VkSurfaceKHR surface = own_x11_surface(instance, wm.info.x11.window, &display);
        if (surface) {
            *connection = display;
            return surface;
        }
    }
    VkSurfaceKHR surface = VK_NULL_HANDLE; // elsewhere the window's own surface
    return SDL_Vulkan_CreateSurface(window, instance, &surface) ? surface : VK_NULL_HANDLE;
}

void vk_window_surface_close(void* connection) {
    if (connection) XCloseDisplay(static_cast<Display*>(connection));
}
