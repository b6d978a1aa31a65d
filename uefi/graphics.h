// Graphics mode choice and the framebuffer description handed to the kernel: the "video"
// request read from the command line, the screen_description record and its helpers.
// The entry flow's routines (create, configure, drop) are declared in periphery.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "uefi/protocol/graphics_output.h"
#include "uefi/protocol/simple_text_input.h"
#include "uefi/types.h"

// Kinds of request_kind.
constexpr uint32_t video_request_none = 0;       // keep the firmware's mode
constexpr uint32_t video_request_mode = 1;       // "mode=N"
constexpr uint32_t video_request_resolution = 2; // "WxH", "WxH-rgb", "WxH-bgr", "WxH-D"
constexpr uint32_t video_request_auto = 3;       // largest area, then greatest depth
constexpr uint32_t video_request_list = 4;       // print the modes, wait for a key

struct video_request_fields {
    uint32_t request_kind;
    uint32_t mode_or_width;    // mode number, or width in pixels
    uint32_t requested_height; // pixels
    int32_t requested_format;  // 0 rgb, 1 bgr, -1 any usable format
    uint8_t requested_depth;   // depth_of_pixel_format of the mode; 0 any
};

// All zero at load; written only by parse_video_request, read only by configure_display.
extern video_request_fields video_request;

// The framebuffer description: 64 bytes, packed, little-endian; the bytes without a field
// stay 0.
struct __attribute__((packed)) screen_description {
    uint8_t unused_00[15];
    uint8_t screen_kind;
    uint8_t unused_10[2];
    uint16_t frame_width;
    uint16_t frame_height;
    uint16_t depth_bits;
    uint32_t frame_base_low;
    uint32_t frame_bytes;
    uint8_t unused_20[4];
    uint16_t line_bytes;
    uint8_t red_bits;
    uint8_t red_shift;
    uint8_t green_bits;
    uint8_t green_shift;
    uint8_t blue_bits;
    uint8_t blue_shift;
    uint8_t reserved_bits;
    uint8_t reserved_shift;
    uint8_t unused_2e[4];
    uint16_t screen_pages;
    uint8_t unused_34[2];
    uint32_t capability_flags;
    uint32_t frame_base_high;
    uint8_t unused_3e[2];
};
static_assert(sizeof(screen_description) == 64, "screen_description layout");
static_assert(offsetof(screen_description, screen_kind) == 0x0f, "screen_description layout");
static_assert(offsetof(screen_description, frame_width) == 0x12, "screen_description layout");
static_assert(offsetof(screen_description, frame_height) == 0x14, "screen_description layout");
static_assert(offsetof(screen_description, depth_bits) == 0x16, "screen_description layout");
static_assert(offsetof(screen_description, frame_base_low) == 0x18, "screen_description layout");
static_assert(offsetof(screen_description, frame_bytes) == 0x1c, "screen_description layout");
static_assert(offsetof(screen_description, line_bytes) == 0x24, "screen_description layout");
static_assert(offsetof(screen_description, red_bits) == 0x26, "screen_description layout");
static_assert(offsetof(screen_description, red_shift) == 0x27, "screen_description layout");
static_assert(offsetof(screen_description, green_bits) == 0x28, "screen_description layout");
static_assert(offsetof(screen_description, green_shift) == 0x29, "screen_description layout");
static_assert(offsetof(screen_description, blue_bits) == 0x2a, "screen_description layout");
static_assert(offsetof(screen_description, blue_shift) == 0x2b, "screen_description layout");
static_assert(offsetof(screen_description, reserved_bits) == 0x2c, "screen_description layout");
static_assert(offsetof(screen_description, reserved_shift) == 0x2d,
              "screen_description layout");
static_assert(offsetof(screen_description, screen_pages) == 0x32, "screen_description layout");
static_assert(offsetof(screen_description, capability_flags) == 0x36,
              "screen_description layout");
static_assert(offsetof(screen_description, frame_base_high) == 0x3a,
              "screen_description layout");

constexpr uint8_t screen_kind_efi_framebuffer = 0x70;
constexpr uint32_t screen_capability_base = 0x1;      // always set
constexpr uint32_t screen_capability_base_high = 0x2; // frame_base_high is not 0

// 1 when text begins with prefix (strncmp over strlen(prefix) bytes), else 0.
int starts_with_text(const char* text, const char* prefix);

// Reads the value of "video=efifb:..." after its prefix into video_request.
void parse_video_request(const char* text);

// Bits per pixel: 32 for every format but PixelBitMask, whose depth is the span from the
// lowest to the highest bit set in any of its four masks (0 when all are 0).
uint8_t depth_of_pixel_format(int32_t pixel_format, EFI_PIXEL_BITMASK pixel_information);

// Index of the lowest set bit and the span up to the highest; 0 and 0 for a mask of 0.
void mask_shift_and_width(uint32_t mask, uint8_t* shift, uint8_t* width);

// Waits for a key or for the time to pass: EFI_SUCCESS with the key read, EFI_TIMEOUT, or
// the status of the failing service (EFI_UNSUPPORTED without ConIn).
EFI_STATUS await_keystroke(uint32_t microseconds, EFI_INPUT_KEY* key);
