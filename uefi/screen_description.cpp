// Graphics device and mode choice, the mode list with its key wait, and the
// screen_description record that tells the kernel where the framebuffer is.

#include <string.h>

#include "console.h"
#include "firmware.h"
#include "graphics.h"
#include "periphery.h"
#include "uefi/dorva_guids.h"
#include "uefi/protocol/console_out_device.h"

namespace {

using mode_information = EFI_GRAPHICS_OUTPUT_MODE_INFORMATION;

// Ten seconds, in the microseconds that both await_keystroke and Stall take.
constexpr uint32_t key_wait_microseconds = 10000000;

// Formats 0 to 2 (and, read as signed, anything with the top bit set) describe a linear
// framebuffer; PixelBltOnly and above do not.
bool format_is_usable(int32_t pixel_format)
{
    return pixel_format <= static_cast<int32_t>(PixelBitMask);
}

int32_t pixel_format_of(const mode_information& info)
{
    return static_cast<int32_t>(info.PixelFormat);
}

// The device's current mode information, or NULL when it offers none that can be read
// whole: every field of the block is read, so a block said to be shorter is not used.
const mode_information* current_mode_information(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop)
{
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* mode = gop->Mode;
    if (mode == nullptr || mode->Info == nullptr || mode->SizeOfInfo < sizeof(mode_information))
        return nullptr;
    // The block is the firmware's own and is not copied, so it is fetched again after a mode
    // switch instead of being kept across one.
    return mode->Info;
}

// QueryMode(number), copied and released at once. False when it fails, or when the
// firmware's block is missing or shorter than the structure (the mode is passed over as
// if QueryMode had failed).
bool query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, uint32_t number, mode_information* out)
{
    UINTN size = 0;
    mode_information* info = nullptr;
    if (gop->QueryMode(gop, number, &size, &info) != EFI_SUCCESS || info == nullptr)
        return false;
    // The size is judged before the copy, and the block is released either way, because QueryMode
    // allocates it from pool and leaves the freeing to its caller.
    bool whole = size >= sizeof(mode_information);
    if (whole)
        memcpy(out, info, sizeof *out);
    boot_services()->FreePool(info);
    return whole;
}

uint8_t depth_of(const mode_information& info)
{
    return depth_of_pixel_format(pixel_format_of(info), info.PixelInformation);
}

// The first device whose current mode is usable and which drives the firmware console;
// else the first device with a usable current mode; else NULL.
EFI_GRAPHICS_OUTPUT_PROTOCOL* choose_device(const EFI_HANDLE* handles, UINTN count,
                                            const EFI_GUID* protocol_guid)
{
    EFI_BOOT_SERVICES* bs = boot_services();
    EFI_GRAPHICS_OUTPUT_PROTOCOL* first_usable = nullptr;
    for (UINTN i = 0; i < count; i++) {
        void* interface = nullptr;
        if (bs->HandleProtocol(handles[i], protocol_guid, &interface) != EFI_SUCCESS ||
            interface == nullptr)
            continue;
        auto* gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL*>(interface);
        const mode_information* info = current_mode_information(gop);
        if (info == nullptr || !format_is_usable(pixel_format_of(*info)))
            continue;
        // This is only a probe: that the protocol is present on the handle marks the device as a
        // console, and the pointer itself is not used.
        void* console_device;
        if (bs->HandleProtocol(handles[i], &EFI_CONSOLE_OUT_DEVICE_GUID, &console_device) ==
            EFI_SUCCESS)
            return gop;
        // Only the first usable device is remembered, but the search goes on, since a later one
        // may drive the console.
        if (first_usable == nullptr)
            first_usable = gop;
    }
    return first_usable;
}

// Each refusal returns the current mode, which configure_display takes as nothing to switch.
// choose_device has already found that mode usable, so a bad request leaves the screen as it is.
uint32_t mode_by_number(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop)
{
    uint32_t current = gop->Mode->Mode;
    uint32_t wanted = video_request.mode_or_width;
    if (wanted == current)
        return current;
    // Mode numbers run from 0 to MaxMode - 1: with MaxMode 4, a request for mode 4 is refused here
    // without asking the firmware.
    if (wanted >= gop->Mode->MaxMode) {
        stub_print("\x01" "3ERROR: Requested mode is invalid\n");
        return current;
    }
    mode_information info;
    if (!query_mode(gop, wanted, &info)) {
        stub_print("\x01" "3ERROR: Couldn't get mode information\n");
        return current;
    }
    if (!format_is_usable(pixel_format_of(info))) {
        stub_print("\x01" "3ERROR: Invalid PixelFormat\n");
        return current;
    }
    return wanted;
}

// Width and height must match exactly, while a negative requested_format and a zero
// requested_depth accept anything. A request for 1024 by 768 with format -1 and depth 32 therefore
// fits an RGB and a BGR mode of that size alike, as depth_of gives 32 for both.
bool matches_resolution(const mode_information& info)
{
    const video_request_fields& r = video_request;
    return info.HorizontalResolution == r.mode_or_width &&
           info.VerticalResolution == r.requested_height &&
           (r.requested_format < 0 || r.requested_format == pixel_format_of(info)) &&
           (r.requested_depth == 0 || r.requested_depth == depth_of(info));
}

uint32_t mode_by_resolution(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop)
{
    uint32_t current = gop->Mode->Mode;
    // The current mode is tried first, so it wins over a lower-numbered match and no switch is
    // needed. Its information can be used without a null test because choose_device accepts only
    // devices that offer a whole block.
    if (matches_resolution(*current_mode_information(gop)))
        return current;
    uint32_t max_mode = gop->Mode->MaxMode;
    for (uint32_t i = 0; i < max_mode; i++) {
        mode_information info;
        // The order of the tests matters: info is filled only when query_mode succeeds, so the
        // format may be looked at only after that.
        if (i == current || !query_mode(gop, i, &info) ||
            !format_is_usable(pixel_format_of(info)))
            continue;
        if (matches_resolution(info))
            return i;
    }
    stub_print("\x01" "3ERROR: Couldn't find requested mode\n");
    return current;
}

// Largest area, then greatest depth; the current mode wins every tie, then the lower
// number.
uint32_t best_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop)
{
    // The search starts from the current mode and asks for a strict improvement, which is what
    // settles ties in its favour.
    uint32_t best = gop->Mode->Mode;
    const mode_information* current = current_mode_information(gop);
    uint32_t best_area = current->HorizontalResolution * current->VerticalResolution;
    uint8_t best_depth = depth_of(*current);
    uint32_t max_mode = gop->Mode->MaxMode;
    for (uint32_t i = 0; i < max_mode; i++) {
        mode_information info;
        if (i == gop->Mode->Mode || !query_mode(gop, i, &info) ||
            !format_is_usable(pixel_format_of(info)))
            continue;
        uint32_t area = info.HorizontalResolution * info.VerticalResolution;
        uint8_t depth = depth_of(info);
        // Depth counts only between equal areas: 1920 by 1080 (2073600 pixels) beats 1280 by 1024
        // (1310720 pixels) whatever their depths.
        if (area > best_area || (area == best_area && depth > best_depth)) {
            best = i;
            best_area = area;
            best_depth = depth;
        }
    }
    return best;
}

const char* format_name(int32_t pixel_format)
{
    switch (pixel_format) {
    case PixelRedGreenBlueReserved8BitPerColor:
        return "rgb";
    case PixelBlueGreenRedReserved8BitPerColor:
        return "bgr";
    case PixelBitMask:
        return "";
    case PixelBltOnly:
        return "blt";
    default:
        return "xxx";
    }
}

// A mode that cannot be queried is left out, so the printed numbers may have gaps. They stay the
// firmware's own numbers, the ones that mode_by_number compares with.
void list_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop)
{
    uint32_t max_mode = gop->Mode->MaxMode;
    stub_print("Available graphics modes are 0-%u\n", max_mode - 1);
    console_write_utf8("  * = current mode\n  - = unusable mode\n");
    for (uint32_t i = 0; i < max_mode; i++) {
        mode_information info;
        if (!query_mode(gop, i, &info))
            continue;
        int32_t format = pixel_format_of(info);
        // By printf's rules a zero printed with precision 0 gives no characters, so a depth shows
        // up only for bit-mask modes, whose format name is empty. A line thus ends in
        // "1024x768-rgb" or, for a 16-bit mask mode, in "1024x768-16".
        uint8_t depth = format == PixelBitMask ? depth_of(info) : 0;
        stub_print("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", i,
                   i == gop->Mode->Mode ? '*' : ' ', format_is_usable(format) ? ' ' : '-',
                   info.HorizontalResolution, info.VerticalResolution, format_name(format),
                   depth);
    }
    console_write_utf8("\nPress any key to continue (or wait 10 seconds)\n");

    EFI_INPUT_KEY key;
    EFI_STATUS status = await_keystroke(key_wait_microseconds, &key);
    // Which key was pressed does not matter, and a timeout has already given the list its time on
    // screen. Any other status may have come back at once, so Stall supplies the wait instead.
    if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
        stub_print("\x01" "3ERROR: Unable to read key, continuing in 10 seconds\n");
        boot_services()->Stall(key_wait_microseconds);
    }
}

// Only picks a number; the switch itself is left to configure_display. A list request, like any
// kind without a case of its own, keeps the current mode.
uint32_t target_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop)
{
    switch (video_request.request_kind) {
    case video_request_mode:
        return mode_by_number(gop);
    case video_request_resolution:
        return mode_by_resolution(gop);
    case video_request_auto:
        return best_mode(gop);
    case video_request_list:
        list_modes(gop);
        return gop->Mode->Mode;
    default:
        return gop->Mode->Mode;
    }
}

void set_colour(uint8_t* bits, uint8_t* shift, uint8_t width, uint8_t position)
{
    *bits = width;
    *shift = position;
}

// The mode block and info must be those in force after any SetMode, because the framebuffer
// address and line length belong to the current mode. Bits already set in capability_flags are
// kept.
void describe_mode(screen_description* record, const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* mode,
                   const mode_information& info)
{
    record->screen_kind = screen_kind_efi_framebuffer;
    record->frame_width = static_cast<uint16_t>(info.HorizontalResolution);
    record->frame_height = static_cast<uint16_t>(info.VerticalResolution);

    // Colour fields are written one byte at a time: the record is packed.
    uint8_t red_bits, red_shift, green_bits, green_shift, blue_bits, blue_shift, reserved_bits,
        reserved_shift;
    int32_t format = pixel_format_of(info);
    uint16_t depth_bits = 32;
    uint32_t line_bytes;
    if (format == PixelBitMask) {
        const EFI_PIXEL_BITMASK& masks = info.PixelInformation;
        mask_shift_and_width(masks.RedMask, &red_shift, &red_bits);
        mask_shift_and_width(masks.GreenMask, &green_shift, &green_bits);
        mask_shift_and_width(masks.BlueMask, &blue_shift, &blue_bits);
        mask_shift_and_width(masks.ReservedMask, &reserved_shift, &reserved_bits);
        // Masks 0xF800, 0x07E0, 0x001F and 0 have widths 5, 6, 5 and 0, so the depth is 16, and a
        // scan line of 1024 pixels takes 1024 * 16 / 8 = 2048 bytes. The line length comes from
        // PixelsPerScanLine, not from the visible width, because firmware may pad its lines.
        depth_bits = static_cast<uint16_t>(red_bits + green_bits + blue_bits + reserved_bits);
        line_bytes = info.PixelsPerScanLine * depth_bits / 8;
    } else {
        // Shifts count from the lowest bit of a 32-bit pixel, so RGB has red at 0 and blue at 16.
        // Whatever is neither a bit mask nor RGB gets the BGR layout, with those two exchanged.
        bool rgb = format == PixelRedGreenBlueReserved8BitPerColor;
        set_colour(&red_bits, &red_shift, 8, rgb ? 0 : 16);
        set_colour(&green_bits, &green_shift, 8, 8);
        set_colour(&blue_bits, &blue_shift, 8, rgb ? 16 : 0);
        set_colour(&reserved_bits, &reserved_shift, 8, 24);
        line_bytes = info.PixelsPerScanLine * 4;
    }
    record->depth_bits = depth_bits;
    record->line_bytes = static_cast<uint16_t>(line_bytes);
    record->red_bits = red_bits;
    record->red_shift = red_shift;
    record->green_bits = green_bits;
    record->green_shift = green_shift;
    record->blue_bits = blue_bits;
    record->blue_shift = blue_shift;
    record->reserved_bits = reserved_bits;
    record->reserved_shift = reserved_shift;

    // The 64-bit address is stored in two halves: 0x180000000 gives a low half of 0x80000000 and a
    // high half of 1, and the nonzero high half also sets screen_capability_base_high.
    uint64_t base = mode->FrameBufferBase;
    record->frame_base_low = static_cast<uint32_t>(base);
    record->frame_base_high = static_cast<uint32_t>(base >> 32);
    // The cast keeps the product in unsigned 32-bit arithmetic. Lines of 4096 bytes and a height
    // of 768 give 3145728 bytes.
    record->frame_bytes = static_cast<uint32_t>(record->line_bytes) * record->frame_height;
    record->screen_pages = 1;
    uint32_t flags = record->capability_flags | screen_capability_base;
    if (record->frame_base_high != 0)
        flags |= screen_capability_base_high;
    record->capability_flags = flags;
}

} // namespace

uint8_t depth_of_pixel_format(int32_t pixel_format, EFI_PIXEL_BITMASK pixel_information)
{
    if (pixel_format != PixelBitMask)
        return 32;
    // The four masks are merged and measured as one, from the lowest to the highest set bit, so
    // the order of the colours has no effect and a gap between them counts towards the depth.
    uint32_t all = pixel_information.RedMask | pixel_information.GreenMask |
                   pixel_information.BlueMask | pixel_information.ReservedMask;
    uint8_t shift, width;
    mask_shift_and_width(all, &shift, &width);
    return width;
}

void mask_shift_and_width(uint32_t mask, uint8_t* shift, uint8_t* width)
{
    // Zero has to be handled first, since __builtin_ctz and __builtin_clz have no defined result
    // for it.
    if (mask == 0) {
        *shift = 0;
        *width = 0;
        return;
    }
    // For 0x07E0 the lowest set bit is 5 and the highest is 31 - 21 = 10, which gives shift 5 and
    // width 6.
    uint32_t lowest = static_cast<uint32_t>(__builtin_ctz(mask));
    uint32_t highest = 31 - static_cast<uint32_t>(__builtin_clz(mask));
    *shift = static_cast<uint8_t>(lowest);
    *width = static_cast<uint8_t>(highest - lowest + 1);
}

screen_description* create_screen_description_table()
{
    EFI_BOOT_SERVICES* bs = boot_services();
    void* block;
    // Runtime services data stays in place after boot services end, so the kernel can still read
    // the record through the configuration table.
    if (bs->AllocatePool(EfiRuntimeServicesData, sizeof(screen_description), &block) !=
        EFI_SUCCESS)
        return nullptr;
    // Pool memory arrives with arbitrary contents, so it is cleared before the table makes it
    // visible. The installed block is also the one returned, which lets configure_display fill it
    // in place.
    memset(block, 0, sizeof(screen_description));
    if (bs->InstallConfigurationTable(&DORVA_EFI_SCREEN_DESCRIPTION_GUID, block) !=
        EFI_SUCCESS) {
        bs->FreePool(block);
        return nullptr;
    }
    return static_cast<screen_description*>(block);
}

void drop_screen_description_table(screen_description* record)
{
    if (record == nullptr)
        return;
    EFI_BOOT_SERVICES* bs = boot_services();
    // Installing a null pointer removes the entry. This comes before the free, so the
    // configuration table does not point at released memory.
    bs->InstallConfigurationTable(&DORVA_EFI_SCREEN_DESCRIPTION_GUID, nullptr);
    bs->FreePool(record);
}

// Finds the handles, chooses a device, settles on a mode number, switches if it differs from the
// current one, and describes the result. The record is written only in that last step, so an error
// return leaves it untouched. handle_bytes is the size of the handle buffer; if more handles exist
// than fit, LocateHandle fails and its status is returned.
EFI_STATUS configure_display(screen_description* record, const EFI_GUID* protocol_guid,
                             UINTN handle_bytes)
{
    EFI_BOOT_SERVICES* bs = boot_services();
    EFI_HANDLE* handles;
    EFI_STATUS status =
        bs->AllocatePool(EfiLoaderData, handle_bytes, reinterpret_cast<void**>(&handles));
    if (status != EFI_SUCCESS)
        return status;
    UINTN found_bytes = handle_bytes;
    status = bs->LocateHandle(ByProtocol, protocol_guid, nullptr, &found_bytes, handles);
    if (status != EFI_SUCCESS) {
        bs->FreePool(handles);
        return status;
    }
    // Only what the buffer holds can have been written into it.
    if (found_bytes > handle_bytes)
        found_bytes = handle_bytes;

    EFI_GRAPHICS_OUTPUT_PROTOCOL* gop =
        choose_device(handles, found_bytes / sizeof(EFI_HANDLE), protocol_guid);
    if (gop == nullptr) {
        bs->FreePool(handles);
        return EFI_NOT_FOUND;
    }

    uint32_t target = target_mode(gop);
    // A refused switch is not fatal: the description below is built from whatever mode the device
    // reports afterwards.
    if (target != gop->Mode->Mode && gop->SetMode(gop, target) != EFI_SUCCESS)
        stub_print("\x01" "3ERROR: Failed to set requested mode\n");

    // A device that no longer reports a whole mode block after the switch cannot be
    // described.
    const mode_information* info = current_mode_information(gop);
    if (info == nullptr) {
        bs->FreePool(handles);
        return EFI_NOT_FOUND;
    }
    describe_mode(record, gop->Mode, *info);
    bs->FreePool(handles);
    return EFI_SUCCESS;
}

EFI_STATUS await_keystroke(uint32_t microseconds, EFI_INPUT_KEY* key)
{
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL* con_in = stored_system_table->ConIn;
    if (con_in == nullptr)
        return EFI_UNSUPPORTED;
    EFI_BOOT_SERVICES* bs = boot_services();
    // Once created, the timer event must be closed on each way out. Its delay is widened to 64
    // bits before the multiplication, so long waits do not wrap; ten seconds become 100000000
    // units.
    EFI_EVENT timer;
    EFI_STATUS status = bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer);
    if (status != EFI_SUCCESS)
        return status;
    // The trigger time is in 100 ns units.
    status = bs->SetTimer(timer, TimerRelative, static_cast<uint64_t>(microseconds) * 10);
    if (status != EFI_SUCCESS) {
        bs->CloseEvent(timer);
        return status;
    }
    EFI_EVENT events[2] = {con_in->WaitForKey, timer};
    UINTN index = 0;
    status = bs->WaitForEvent(2, events, &index);
    // WaitForEvent checks its events in array order, so a key wins when both are ready. Index 1 is
    // the timer, and key is then left unwritten.
    if (status == EFI_SUCCESS)
        status = index == 0 ? con_in->ReadKeyStroke(con_in, key) : EFI_TIMEOUT;
    bs->CloseEvent(timer);
    return status;
}
