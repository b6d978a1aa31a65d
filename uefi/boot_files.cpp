// Files named in the load options: every name after the prefix is read from the volume the
// image was loaded from, and all of them end up back to back in one block of pages.

#include "boot_files.h"

#include <stddef.h>
#include <stdint.h>

#include "console.h"
#include "firmware.h"
#include "memory.h"
#include "uefi/boot_services.h"
#include "uefi/protocol/simple_file_system.h"

namespace {

constexpr uint32_t name_units = 256; // 255 units of name and its NUL
constexpr uint32_t longest_name = name_units - 1;

// The record GetInfo fills: the fixed part of EFI_FILE_INFO, then room for the file name.
// The name to open is built in the same room, since it is no longer needed once the file
// is open.
struct alignas(8) file_info_record {
    uint8_t fixed[offsetof(EFI_FILE_INFO, FileName)];
    CHAR16 name[name_units];
};
static_assert(sizeof(file_info_record) == 592, "file information record");

// The load options may lie at any address: read them unit by unit.
CHAR16 unit_at(const uint8_t* text, uint32_t index)
{
    CHAR16 unit;
    __builtin_memcpy(&unit, text + 2 * index, sizeof unit);
    return unit;
}

bool ends_name(CHAR16 unit)
{
    return unit == 0 || unit == ' ' || unit == '\n';
}

bool is_separator(CHAR16 unit)
{
    return unit == '/' || unit == '\\';
}

// The first position at or after *start where the prefix begins with at least one unit of
// text after it; returns false when there is none.
bool find_prefix(const uint8_t* text, uint32_t units, uint32_t start, const CHAR16* prefix,
                 uint32_t prefix_units, uint32_t* found)
{
    for (uint32_t p = start; units - p > prefix_units; p++) {
        if (__builtin_memcmp(text + 2 * p, prefix, 2 * prefix_units) == 0) {
            *found = p;
            return true;
        }
    }
    return false;
}

// Copies the name that starts at *position into name (NUL-terminated, '/' written as '\')
// and moves *position past it and past the unit that ended it.
void take_name(const uint8_t* text, uint32_t units, uint32_t* position, CHAR16* name)
{
    uint32_t p = *position;
    while (p < units && is_separator(unit_at(text, p)))
        p++;
    uint32_t length = 0;
    for (uint32_t consumed = 0; consumed < longest_name && p < units; consumed++) {
        CHAR16 unit = unit_at(text, p++);
        if (ends_name(unit))
            break;
        name[length++] = unit == '/' ? u'\\' : unit;
    }
    name[length] = 0;
    *position = p;
}

EFI_STATUS open_boot_volume(const EFI_LOADED_IMAGE_PROTOCOL* image, EFI_FILE_PROTOCOL** root)
{
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* file_system;
    EFI_STATUS status = boot_services()->HandleProtocol(
        image->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
        reinterpret_cast<void**>(&file_system));
    if (status != EFI_SUCCESS) {
        stub_print("\x01" "3ERROR: Failed to handle fs_proto\n");
        return status;
    }
    status = file_system->OpenVolume(file_system, root);
    if (status != EFI_SUCCESS) {
        stub_print("\x01" "3ERROR: Failed to open volume\n");
        return status;
    }
    return EFI_SUCCESS;
}

// The block of pages that holds the files read so far: `size` bytes at `address`, no
// pages at all while size is 0.
struct loaded_block {
    uint32_t address;
    uint32_t size;
};

// Makes room for `grown` bytes: a larger block when the pages held do not suffice, with
// what was loaded so far copied over and the old block released.
EFI_STATUS grow_block(loaded_block* block, uint32_t grown, uint32_t soft_limit,
                      uint32_t hard_limit)
{
    if (pages_for_bytes(grown) <= pages_for_bytes(block->size))
        return EFI_SUCCESS;
    uint32_t address;
    EFI_STATUS status;
    if (soft_limit < hard_limit) {
        status = alloc_pages_below(grown, &address, soft_limit);
        if (status == EFI_OUT_OF_RESOURCES)
            status = alloc_pages_below(grown, &address, hard_limit);
    } else {
        status = alloc_pages_below(grown, &address, hard_limit);
    }
    if (status != EFI_SUCCESS)
        return status;
    if (block->size != 0) {
        __builtin_memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(address)),
                         reinterpret_cast<const void*>(static_cast<uintptr_t>(block->address)),
                         block->size);
        return_firmware_pages(block->size, block->address);
    }
    block->address = address;
    return EFI_SUCCESS;
}

// Reads exactly size bytes of the file to destination. A Read that succeeds without any
// byte before the file is complete would otherwise be asked again forever, and one that
// claims more than it was asked for cannot be trusted: both count as failed reads.
EFI_STATUS read_whole_file(EFI_FILE_PROTOCOL* file, uint8_t* destination, uint32_t size)
{
    uint32_t done = 0;
    while (done < size) {
        UINTN wanted = size - done;
        UINTN delivered = wanted;
        EFI_STATUS status = file->Read(file, &delivered, destination + done);
        if (status != EFI_SUCCESS)
            return status;
        if (delivered == 0 || delivered > wanted)
            return EFI_LOAD_ERROR;
        done += delivered;
    }
    return EFI_SUCCESS;
}

// Opens, measures and appends one file. On failure the file is closed and the block is
// as the caller has to release it.
EFI_STATUS append_file(EFI_FILE_PROTOCOL* root, file_info_record* record, loaded_block* block,
                       uint32_t soft_limit, uint32_t hard_limit)
{
    EFI_FILE_PROTOCOL* file;
    EFI_STATUS status = root->Open(root, &file, record->name, EFI_FILE_MODE_READ, 0);
    if (status != EFI_SUCCESS) {
        // The formatter's "ls" takes UTF-16 units; the cast only quiets the printf check,
        // which knows wide strings as wchar_t.
        stub_print("\x01" "3ERROR: Failed to open file: %ls\n",
                   reinterpret_cast<const wchar_t*>(record->name));
        return status;
    }

    UINTN info_size = sizeof *record;
    status = file->GetInfo(file, &EFI_FILE_INFO_ID, &info_size, record);
    if (status != EFI_SUCCESS) {
        stub_print("\x01" "3ERROR: Failed to get file info\n");
        file->Close(file);
        return status;
    }
    UINT64 file_size;
    __builtin_memcpy(&file_size, record->fixed + offsetof(EFI_FILE_INFO, FileSize),
                     sizeof file_size);

    // Everything loaded must stay addressable with 32 bits: a file that would carry the
    // total past 4 GiB cannot be held (and its size must not wrap the total).
    if (file_size > UINT32_MAX - block->size) {
        stub_print("\x01" "3ERROR: Failed to allocate memory for files\n");
        file->Close(file);
        return EFI_OUT_OF_RESOURCES;
    }
    uint32_t grown = block->size + static_cast<uint32_t>(file_size);
    status = grow_block(block, grown, soft_limit, hard_limit);
    if (status != EFI_SUCCESS) {
        stub_print("\x01" "3ERROR: Failed to allocate memory for files\n");
        file->Close(file);
        return status;
    }

    uint32_t old_size = block->size;
    // From here on the block holds the pages of the grown total, whatever the read gives.
    block->size = grown;
    status = read_whole_file(
        file, reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(block->address)) + old_size,
        grown - old_size);
    if (status != EFI_SUCCESS) {
        stub_print("\x01" "3ERROR: Failed to read file\n");
        file->Close(file);
        return status;
    }
    file->Close(file);
    return EFI_SUCCESS;
}

} // namespace

void load_options_hook(const void**, uint32_t*) {}

EFI_STATUS load_files_from_options(const EFI_LOADED_IMAGE_PROTOCOL* image, const CHAR16* prefix,
                                   uint32_t prefix_size, uint32_t soft_limit,
                                   uint32_t hard_limit, uint32_t* address, uint32_t* size)
{
    if (address == nullptr || size == nullptr)
        return EFI_INVALID_PARAMETER;

    const void* options = image->LoadOptions;
    uint32_t options_size = image->LoadOptionsSize;
    load_options_hook(&options, &options_size);
    const uint8_t* text = static_cast<const uint8_t*>(options);
    uint32_t units = options_size / 2;
    uint32_t prefix_units = prefix_size / 2;

    loaded_block block = {0, 0};
    EFI_FILE_PROTOCOL* root = nullptr;
    file_info_record record;
    uint32_t position = 0;
    uint32_t found;
    while (find_prefix(text, units, position, prefix, prefix_units, &found)) {
        position = found + prefix_units;
        take_name(text, units, &position, record.name);

        if (root == nullptr) {
            EFI_STATUS status = open_boot_volume(image, &root);
            if (status != EFI_SUCCESS)
                return status;
        }
        EFI_STATUS status = append_file(root, &record, &block, soft_limit, hard_limit);
        if (status != EFI_SUCCESS) {
            root->Close(root);
            return_firmware_pages(block.size, block.address);
            return status;
        }
    }

    *address = block.size != 0 ? block.address : 0;
    *size = block.size;
    if (root != nullptr)
        root->Close(root);
    return EFI_SUCCESS;
}
