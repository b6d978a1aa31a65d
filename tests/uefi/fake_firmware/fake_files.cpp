// The fake firmware's storage: a read-only boot volume over in-memory files
// (EFI_SIMPLE_FILE_SYSTEM_PROTOCOL and EFI_FILE_PROTOCOL), device paths on handles with
// LocateDevicePath, and EFI_LOAD_FILE2_PROTOCOL instances that hand out data.

#include <string.h>

#include <algorithm>

#include "fake_firmware.h"

namespace fake_uefi {

namespace {

// Serves files, device paths and load-file data to the stub from memory that the tests fill in.
// The implemented protocol entries are lambdas that find the current FakeFirmware, let enter
// answer first, and then forward to a member function. Handles given out are addresses of protocol
// structures inside records held by open_files_ and load_files_, so an incoming pointer is matched
// against those records before use. Reads and load-file copies check their target with writable,
// which consults the page regions. LocateDevicePath and the call logs both parse paths through
// node_boundaries.
constexpr uint32_t info_fixed_size = offsetof(EFI_FILE_INFO, FileName);
// Longer walks than this mean a path without an end node.
constexpr size_t longest_device_path = 0x10000;

// The length is little-endian in bytes 2 and 3 and counts the four-byte header: 20, 0 means 20
// bytes in all. Reading it bytewise needs no alignment.
uint16_t node_length(const uint8_t* node)
{
    return static_cast<uint16_t>(node[2] | (node[3] << 8));
}

// The offsets of the node boundaries of a device path before its first end node (the
// last entry is the size of that part); empty when the path is malformed.
std::vector<size_t> node_boundaries(const void* path)
{
    // Offset 0 is always a boundary, so a path that is just an end node gives {0}, which callers
    // can tell from the empty result for a malformed one. A 20-byte vendor node and an end node
    // give {0, 20}.
    std::vector<size_t> boundaries{0};
    const auto* bytes = static_cast<const uint8_t*>(path);
    size_t offset = 0;
    while (offset < longest_device_path) {
        const uint8_t* node = bytes + offset;
        if (node[0] == END_DEVICE_PATH_TYPE)
            return boundaries;
        // A length below the header size would leave the walk in place (0) or step into the same
        // header, so the path counts as malformed.
        if (node_length(node) < sizeof(EFI_DEVICE_PATH_PROTOCOL))
            return {};
        offset += node_length(node);
        boundaries.push_back(offset);
    }
    return {};
}

// The bytes of a path up to and with its end node (the first end node of the path).
std::vector<uint8_t> path_bytes(const void* path)
{
    auto boundaries = node_boundaries(path);
    if (boundaries.empty())
        return {};
    const auto* bytes = static_cast<const uint8_t*>(path);
    // The last boundary is where the end node starts: for a vendor path that is 20, plus 4 for the
    // end node, so 24 bytes are copied.
    size_t size = boundaries.back() + node_length(bytes + boundaries.back());
    return std::vector<uint8_t>(bytes, bytes + size);
}

// Strips leading backslashes only, so "\dir\a.bin" and "dir\a.bin" share one key in files_. A name
// made only of backslashes becomes empty, which file_open takes as the root. Letter case and inner
// separators are kept.
std::u16string normalised(std::u16string_view path)
{
    size_t start = path.find_first_not_of(u'\\');
    if (start == std::u16string_view::npos)
        return std::u16string();
    return std::u16string(path.substr(start));
}

EFI_STATUS unsupported_file_service(const char* name)
{
    // The violation makes the call visible to a test even when the stub ignores the returned
    // status.
    FakeFirmware::current().record_violation(std::string("EFI_FILE_PROTOCOL.") + name +
                                             " is not implemented by the fake firmware");
    return EFI_UNSUPPORTED;
}

void fill_file_protocol(EFI_FILE_PROTOCOL& p)
{
    p.Revision = EFI_FILE_PROTOCOL_REVISION;
    p.Open = [](EFI_FILE_PROTOCOL* file, EFI_FILE_PROTOCOL** opened, const CHAR16* name,
                UINT64 mode, UINT64 attributes) -> EFI_STATUS {
        auto& fw = FakeFirmware::current();
        if (auto s = fw.enter(Service::FileOpen))
            return *s;
        return fw.file_open(file, opened, name, mode, attributes);
    };
    p.Close = [](EFI_FILE_PROTOCOL* file) -> EFI_STATUS {
        auto& fw = FakeFirmware::current();
        // A status from enter returns before file_close runs, so the handle then stays in
        // open_files_ and still counts as open.
        if (auto s = fw.enter(Service::FileClose))
            return *s;
        return fw.file_close(file);
    };
    p.Read = [](EFI_FILE_PROTOCOL* file, UINTN* size, VOID* buffer) -> EFI_STATUS {
        auto& fw = FakeFirmware::current();
        if (auto s = fw.enter(Service::FileRead))
            return *s;
        return fw.file_read(file, size, buffer);
    };
    p.GetInfo = [](EFI_FILE_PROTOCOL* file, const EFI_GUID* type, UINTN* size,
                   VOID* buffer) -> EFI_STATUS {
        auto& fw = FakeFirmware::current();
        if (auto s = fw.enter(Service::FileGetInfo))
            return *s;
        return fw.file_get_info(file, type, size, buffer);
    };
    p.Delete = [](EFI_FILE_PROTOCOL*) { return unsupported_file_service("Delete"); };
    p.Write = [](EFI_FILE_PROTOCOL*, UINTN*, VOID*) { return unsupported_file_service("Write"); };
    p.GetPosition = [](EFI_FILE_PROTOCOL*, UINT64*) {
        return unsupported_file_service("GetPosition");
    };
    p.SetPosition = [](EFI_FILE_PROTOCOL*, UINT64) {
        return unsupported_file_service("SetPosition");
    };
    p.SetInfo = [](EFI_FILE_PROTOCOL*, const EFI_GUID*, UINTN, VOID*) {
        return unsupported_file_service("SetInfo");
    };
    p.Flush = [](EFI_FILE_PROTOCOL*) { return unsupported_file_service("Flush"); };
    p.OpenEx = [](EFI_FILE_PROTOCOL*, EFI_FILE_PROTOCOL**, const CHAR16*, UINT64, UINT64,
                  EFI_FILE_IO_TOKEN*) { return unsupported_file_service("OpenEx"); };
    p.ReadEx = [](EFI_FILE_PROTOCOL*, EFI_FILE_IO_TOKEN*) {
        return unsupported_file_service("ReadEx");
    };
    p.WriteEx = [](EFI_FILE_PROTOCOL*, EFI_FILE_IO_TOKEN*) {
        return unsupported_file_service("WriteEx");
    };
    p.FlushEx = [](EFI_FILE_PROTOCOL*, EFI_FILE_IO_TOKEN*) {
        return unsupported_file_service("FlushEx");
    };
}

} // namespace

// --- Boot volume ----------------------------------------------------------------------------

EFI_HANDLE FakeFirmware::add_boot_volume()
{
    // A repeated call returns the existing handle and does not install the protocol a second time.
    if (volume_handle_ != nullptr)
        return volume_handle_;
    file_system_.Revision = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION;
    file_system_.OpenVolume = [](EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* file_system,
                                 EFI_FILE_PROTOCOL** root) -> EFI_STATUS {
        auto& fw = current();
        if (auto s = fw.enter(Service::OpenVolume))
            return *s;
        return fw.open_volume(file_system, root);
    };
    volume_handle_ = create_handle();
    install_protocol(volume_handle_, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &file_system_);
    // The stub finds its volume through the loaded image's DeviceHandle, so the new handle has to
    // be stored there.
    loaded_image_.DeviceHandle = volume_handle_;
    return volume_handle_;
}

FakeFile& FakeFirmware::add_file(std::u16string_view path, std::vector<uint8_t> data)
{
    FakeFile& file = files_[normalised(path)];
    // Adding a path again resets its entry, dropping earlier settings such as read_cap along with
    // the old data.
    file = FakeFile{};
    file.data = std::move(data);
    return file;
}

FakeFirmware::OpenFile* FakeFirmware::new_open_file(std::u16string path, const FakeFile* file)
{
    auto open = std::make_unique<OpenFile>();
    fill_file_protocol(open->protocol);
    open->path = std::move(path);
    open->file = file;
    OpenFile* raw = open.get();
    // The key is the address of the embedded protocol, which is the pointer the stub gets and
    // passes back. Moving the unique_ptr does not move the record, so that address stays valid
    // until the entry is erased.
    open_files_.emplace(&raw->protocol, std::move(open));
    return raw;
}

FakeFirmware::OpenFile* FakeFirmware::find_open_file(EFI_FILE_PROTOCOL* file)
{
    // Compares the address without reading through it, so a handle that was already closed and
    // freed can still be passed in and reported.
    auto it = open_files_.find(file);
    return it == open_files_.end() ? nullptr : it->second.get();
}

// Whether a firmware write there stays inside memory it may write: host memory outside
// the arena, or pages allocated with AllocatePages.
bool FakeFirmware::writable(const void* start, size_t bytes) const
{
    if (bytes == 0)
        return true;
    uint64_t lo = reinterpret_cast<uintptr_t>(start);
    uint64_t hi = lo + bytes;
    uint64_t arena_end = uint64_t(arena_base_) + config_.arena_size;
    if (hi <= arena_base_ || lo >= arena_end)
        return true;
    // Everything from the start of the first page up to covered is known to be allocated; the loop
    // pushes covered forward until it reaches hi. This relies on regions_ being in ascending
    // address order.
    uint64_t covered = lo & ~uint64_t(EFI_PAGE_MASK);
    for (const MemoryRegion& r : regions_) {
        uint64_t r_end = r.start + r.pages * EFI_PAGE_SIZE;
        if (r_end <= covered || r.start >= hi)
            continue;
        // A gap or a free region ends the walk. With one allocated page followed by free memory,
        // 100 bytes starting 50 before the page's end fail here, while 50 bytes end exactly at the
        // boundary and pass.
        if (r.start > covered || !r.allocated)
            return false;
        covered = r_end;
        if (covered >= hi)
            return true;
    }
    return false;
}

// Each call makes a separate root handle, which the caller has to close. Its null file pointer is
// what marks it as a directory in the other services.
EFI_STATUS FakeFirmware::open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* file_system,
                                     EFI_FILE_PROTOCOL** root)
{
    if (file_system != &file_system_ || root == nullptr)
        return EFI_INVALID_PARAMETER;
    *root = &new_open_file(u"", nullptr)->protocol;
    return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::file_open(EFI_FILE_PROTOCOL* file, EFI_FILE_PROTOCOL** opened,
                                   const CHAR16* name, UINT64 mode, UINT64)
{
    OpenFile* from = find_open_file(file);
    if (from == nullptr) {
        record_violation("Open on a file handle that is not open");
        return EFI_INVALID_PARAMETER;
    }
    if (opened == nullptr || name == nullptr)
        return EFI_INVALID_PARAMETER;
    // Logged before the mode and lookup checks, and exactly as passed, so opened_names also shows
    // the opens that failed.
    opened_names_.emplace_back(name);
    // The mode must be exactly READ: READ with WRITE gives EFI_WRITE_PROTECTED, while 0 gives
    // EFI_INVALID_PARAMETER.
    if (mode != EFI_FILE_MODE_READ)
        return mode & (EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE) ? EFI_WRITE_PROTECTED
                                                                      : EFI_INVALID_PARAMETER;
    if (from->file != nullptr)
        return EFI_NOT_FOUND; // only the root is a directory
    std::u16string path = normalised(name);
    // The empty name opens the directory itself again.
    if (path.empty()) {
        *opened = &new_open_file(u"", nullptr)->protocol;
        return EFI_SUCCESS;
    }
    auto it = files_.find(path);
    if (it == files_.end())
        return EFI_NOT_FOUND;
    *opened = &new_open_file(path, &it->second)->protocol;
    return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::file_close(EFI_FILE_PROTOCOL* file)
{
    // Erasing destroys the record and its protocol structure, so the caller must not use the
    // pointer afterwards, not even to fetch Close from it.
    if (open_files_.erase(file) == 0) {
        record_violation("Close of a file handle that is not open");
        return EFI_INVALID_PARAMETER;
    }
    return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::file_read(EFI_FILE_PROTOCOL* file, UINTN* size, VOID* buffer)
{
    OpenFile* open = find_open_file(file);
    if (open == nullptr) {
        record_violation("Read on a file handle that is not open");
        return EFI_INVALID_PARAMETER;
    }
    if (size == nullptr || (*size != 0 && buffer == nullptr))
        return EFI_INVALID_PARAMETER;
    if (open->file == nullptr) {
        // Directory entries are not served: the listing is always at its end.
        *size = 0;
        return EFI_SUCCESS;
    }
    const auto& data = open->file->data;
    // A position at or past the end leaves 0 bytes; the unsigned subtraction would otherwise wrap
    // to a huge count.
    uint64_t left = open->position < data.size() ? data.size() - open->position : 0;
    uint64_t count = std::min<uint64_t>(*size, left);
    // A cap forces short reads: a 5-byte file with a cap of 2 is read as 2, 2, 1 and then 0 bytes.
    if (open->file->read_cap != 0)
        count = std::min<uint64_t>(count, open->file->read_cap);
    // The whole requested size has to be writable, not just the bytes about to be copied, so an
    // overlong request is caught even near the end of the file.
    if (!writable(buffer, *size)) {
        record_violation("Read into memory that is not allocated");
        return EFI_INVALID_PARAMETER;
    }
    // With nothing to copy the buffer may be null, which memcpy does not allow even for 0 bytes.
    if (count != 0)
        memcpy(buffer, data.data() + open->position, count);
    // The position follows the bytes really copied, while over_report only inflates the size told
    // to the caller: 2 bytes copied with an over_report of 3 report 5.
    open->position += count;
    *size = static_cast<UINTN>(count + open->file->over_report);
    return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::file_get_info(EFI_FILE_PROTOCOL* file, const EFI_GUID* type,
                                       UINTN* size, VOID* buffer)
{
    OpenFile* open = find_open_file(file);
    if (open == nullptr) {
        record_violation("GetInfo on a file handle that is not open");
        return EFI_INVALID_PARAMETER;
    }
    if (type == nullptr || size == nullptr)
        return EFI_INVALID_PARAMETER;
    if (!efi_guid_equal(*type, EFI_FILE_INFO_ID))
        return EFI_UNSUPPORTED;
    // Only the last component is reported: "dir\a.bin" gives "a.bin", a name without a backslash
    // is used whole, and the root gives an empty name.
    size_t slash = open->path.rfind(u'\\');
    std::u16string name = slash == std::u16string::npos ? open->path : open->path.substr(slash + 1);
    // The name is counted with its terminator: "a.bin" needs 80 + (5 + 1) * 2 = 92 bytes.
    UINTN needed = static_cast<UINTN>(info_fixed_size + (name.size() + 1) * sizeof(CHAR16));
    // Tested before the null check on buffer, so the usual first call with size 0 and no buffer
    // learns the size.
    if (*size < needed) {
        *size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    if (buffer == nullptr)
        return EFI_INVALID_PARAMETER;

    // Built in a local and copied out bytewise, so the caller's buffer needs no particular
    // alignment. Only the part before FileName is taken from it; the name follows separately.
    EFI_FILE_INFO info;
    memset(&info, 0, sizeof info);
    info.Size = needed;
    if (open->file != nullptr) {
        // reported_size lets a test announce a size that differs from the data. PhysicalSize still
        // follows the data, rounded up to 512: 5 bytes give 512.
        info.FileSize = open->file->reported_size.value_or(open->file->data.size());
        info.PhysicalSize = (open->file->data.size() + 511) & ~uint64_t(511);
        info.Attribute = EFI_FILE_READ_ONLY | EFI_FILE_ARCHIVE;
    } else {
        info.Attribute = EFI_FILE_READ_ONLY | EFI_FILE_DIRECTORY;
    }
    auto* out = static_cast<uint8_t*>(buffer);
    memcpy(out, &info, info_fixed_size);
    memcpy(out + info_fixed_size, name.c_str(), (name.size() + 1) * sizeof(CHAR16));
    *size = needed;
    return EFI_SUCCESS;
}

// --- Device paths -----------------------------------------------------------------------------

void FakeFirmware::install_device_path(EFI_HANDLE handle, const void* path, size_t size)
{
    auto copy = std::make_unique<uint8_t[]>(size);
    memcpy(copy.get(), path, size);
    install_protocol(handle, EFI_DEVICE_PATH_PROTOCOL_GUID, copy.get());
    // The handle refers to the heap copy, so device_paths_ keeps it alive. Moving the unique_ptr
    // leaves the bytes where they are, and the caller's buffer is no longer needed.
    device_paths_.push_back(std::move(copy));
}

std::vector<uint8_t> FakeFirmware::vendor_media_path(const EFI_GUID& guid)
{
    // The node length of 20 is the 4-byte header plus the 16-byte GUID.
    std::vector<uint8_t> path = {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, 20, 0};
    const auto* g = reinterpret_cast<const uint8_t*>(&guid); // the host is little-endian too
    path.insert(path.end(), g, g + sizeof guid);
    path.insert(path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
    return path;
}

// The handle with the protocol whose device path is the longest whole-node prefix of the
// given one, as firmware answers LocateDevicePath; the path pointer moves past that prefix.
EFI_STATUS FakeFirmware::locate_device_path(const EFI_GUID* protocol,
                                            EFI_DEVICE_PATH_PROTOCOL** path, EFI_HANDLE* device)
{
    if (protocol == nullptr || path == nullptr || *path == nullptr || device == nullptr)
        return EFI_INVALID_PARAMETER;
    // Logged before validation; a malformed path appears as an empty entry.
    located_paths_.push_back(path_bytes(*path));
    auto source = node_boundaries(*path);
    if (source.empty())
        return EFI_INVALID_PARAMETER;

    EFI_HANDLE best = nullptr;
    size_t best_size = 0;
    for (const auto& h : handles_) {
        void* own = protocol_on(h.get(), EFI_DEVICE_PATH_PROTOCOL_GUID);
        if (own == nullptr || protocol_on(h.get(), *protocol) == nullptr)
            continue;
        auto nodes = node_boundaries(own);
        if (nodes.empty())
            continue;
        size_t size = nodes.back();
        // For a source with boundaries {0, 20, 28}, a handle path of 20 bytes qualifies. Against
        // {0, 24} it does not, even if its bytes match. Passing this test also keeps the memcmp
        // inside the source path.
        if (std::find(source.begin(), source.end(), size) == source.end())
            continue; // longer than the path, or not ending on one of its nodes
        if (memcmp(own, *path, size) != 0)
            continue;
        // The null test lets an empty path, of size 0, become the first match. The strict
        // comparison keeps the earlier handle when two are equally long.
        if (best == nullptr || size > best_size) {
            best = h.get();
            best_size = size;
        }
    }
    if (best == nullptr)
        return EFI_NOT_FOUND;
    *device = best;
    *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<uint8_t*>(*path) +
                                                        best_size);
    return EFI_SUCCESS;
}

// --- Load-file protocol -----------------------------------------------------------------------

FakeLoadFile& FakeFirmware::add_load_file(const std::vector<uint8_t>& path,
                                          std::vector<uint8_t> data)
{
    auto load = std::make_unique<FakeLoadFile>();
    load->protocol.LoadFile = [](EFI_LOAD_FILE2_PROTOCOL* protocol,
                                 EFI_DEVICE_PATH_PROTOCOL* file_path, BOOLEAN boot_policy,
                                 UINTN* size, VOID* buffer) -> EFI_STATUS {
        auto& fw = current();
        if (auto s = fw.enter(Service::LoadFile))
            return *s;
        return fw.load_file(protocol, file_path, boot_policy, size, buffer);
    };
    load->data = std::move(data);
    load->handle = create_handle();
    install_device_path(load->handle, path.data(), path.size());
    install_protocol(load->handle, EFI_LOAD_FILE2_PROTOCOL_GUID, &load->protocol);
    // Only the unique_ptr moves into the list, so the installed protocol pointer and the returned
    // reference stay valid when more instances are added.
    load_files_.push_back(std::move(load));
    return *load_files_.back();
}

EFI_STATUS FakeFirmware::load_file(EFI_LOAD_FILE2_PROTOCOL* protocol,
                                   EFI_DEVICE_PATH_PROTOCOL* path, BOOLEAN boot_policy,
                                   UINTN* size, VOID* buffer)
{
    auto it = std::find_if(load_files_.begin(), load_files_.end(),
                           [&](const auto& l) { return &l->protocol == protocol; });
    if (it == load_files_.end()) {
        record_violation("LoadFile on a protocol instance the firmware did not install");
        return EFI_INVALID_PARAMETER;
    }
    FakeLoadFile& load = **it;
    // The incoming size is captured now, because later steps overwrite *size with the answer.
    LoadFileCall call{path ? path_bytes(path) : std::vector<uint8_t>(), boot_policy,
                      size ? *size : 0, buffer, EFI_SUCCESS, 0};
    // Every exit below goes through here, so refused calls are logged with their status and
    // resulting size as well.
    auto finish = [&](EFI_STATUS status) {
        call.status = status;
        call.size_out = size ? *size : 0;
        load.calls.push_back(call);
        return status;
    };
    if (path == nullptr || size == nullptr)
        return finish(EFI_INVALID_PARAMETER);
    // LoadFile2 loads no boot options.
    if (boot_policy)
        return finish(EFI_UNSUPPORTED);
    // A configured answer replaces the rest of the service, including the size and memory checks
    // below, and has to set *size itself.
    if (load.answer)
        return finish(load.answer(size, buffer));
    // A missing or short buffer gets the needed size: with 3 bytes of data, a call with size 0
    // sets it to 3.
    if (buffer == nullptr || *size < load.data.size()) {
        *size = static_cast<UINTN>(load.data.size());
        return finish(EFI_BUFFER_TOO_SMALL);
    }
    // As in file_read, the full size the caller claims is checked, although only the data is
    // copied.
    if (!writable(buffer, *size)) {
        record_violation("LoadFile into memory that is not allocated");
        return finish(EFI_INVALID_PARAMETER);
    }
    memcpy(buffer, load.data.data(), load.data.size());
    *size = static_cast<UINTN>(load.data.size());
    return finish(EFI_SUCCESS);
}

} // namespace fake_uefi
