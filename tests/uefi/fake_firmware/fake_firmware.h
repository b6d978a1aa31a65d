// A fake UEFI firmware for host tests: real EFI_SYSTEM_TABLE, boot and runtime services
// tables and console protocols, served by a C++ model of the firmware's state.
//
// Physical addresses are host addresses: the 32-bit host process maps one arena whose
// pages the memory map describes, so whatever the stub reads or writes through an address
// it got from the firmware is real memory. The map may also list memory outside the arena
// (above 4 GiB, say); such pages can be allocated and freed but not touched.
//
// Every service counts its calls and can be made to fail on its n-th call. Tests may also
// replace any entry of the service tables, since they are the real tables.
//
// One instance at a time: the services reach it through FakeFirmware::current().
//
// Graphics, TPM, random-number and PCI devices: fake_devices.h.
//
// Extending it (files, ...): add the protocol's functions to
// FAKE_UEFI_SERVICES, let each begin with `if (auto s = fw.enter(Service::X)) return *s;`,
// and install the protocol structure on a handle with install_protocol().
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "uefi/uefi.h"

namespace fake_uefi {

// Every service the fake serves, by the name of its table entry: X(name, kind).
#define FAKE_UEFI_SERVICES(X)                   \
    X(RaiseTPL, boot)                           \
    X(RestoreTPL, boot)                         \
    X(AllocatePages, boot)                      \
    X(FreePages, boot)                          \
    X(GetMemoryMap, boot)                       \
    X(AllocatePool, boot)                       \
    X(FreePool, boot)                           \
    X(CreateEvent, boot)                        \
    X(SetTimer, boot)                           \
    X(WaitForEvent, boot)                       \
    X(SignalEvent, boot)                        \
    X(CloseEvent, boot)                         \
    X(CheckEvent, boot)                         \
    X(InstallProtocolInterface, boot)           \
    X(ReinstallProtocolInterface, boot)         \
    X(UninstallProtocolInterface, boot)         \
    X(HandleProtocol, boot)                     \
    X(RegisterProtocolNotify, boot)             \
    X(LocateHandle, boot)                       \
    X(LocateDevicePath, boot)                   \
    X(InstallConfigurationTable, boot)          \
    X(LoadImage, boot)                          \
    X(StartImage, boot)                         \
    X(Exit, boot)                               \
    X(UnloadImage, boot)                        \
    X(ExitBootServices, boot)                   \
    X(GetNextMonotonicCount, boot)              \
    X(Stall, boot)                              \
    X(SetWatchdogTimer, boot)                   \
    X(ConnectController, boot)                  \
    X(DisconnectController, boot)               \
    X(OpenProtocol, boot)                       \
    X(CloseProtocol, boot)                      \
    X(OpenProtocolInformation, boot)            \
    X(ProtocolsPerHandle, boot)                 \
    X(LocateHandleBuffer, boot)                 \
    X(LocateProtocol, boot)                     \
    X(InstallMultipleProtocolInterfaces, boot)  \
    X(UninstallMultipleProtocolInterfaces, boot) \
    X(CalculateCrc32, boot)                     \
    X(CopyMem, boot)                            \
    X(SetMem, boot)                             \
    X(CreateEventEx, boot)                      \
    X(GetTime, runtime)                         \
    X(SetTime, runtime)                         \
    X(GetWakeupTime, runtime)                   \
    X(SetWakeupTime, runtime)                   \
    X(SetVirtualAddressMap, runtime)            \
    X(ConvertPointer, runtime)                  \
    X(GetVariable, runtime)                     \
    X(GetNextVariableName, runtime)             \
    X(SetVariable, runtime)                     \
    X(GetNextHighMonotonicCount, runtime)       \
    X(ResetSystem, runtime)                     \
    X(UpdateCapsule, runtime)                   \
    X(QueryCapsuleCapabilities, runtime)        \
    X(QueryVariableInfo, runtime)               \
    X(ConOutReset, boot)                        \
    X(OutputString, boot)                       \
    X(TestString, boot)                         \
    X(QueryMode, boot)                          \
    X(SetMode, boot)                            \
    X(SetAttribute, boot)                       \
    X(ClearScreen, boot)                        \
    X(SetCursorPosition, boot)                  \
    X(EnableCursor, boot)                       \
    X(ConInReset, boot)                         \
    X(ReadKeyStroke, boot)                      \
    X(OpenVolume, boot)                         \
    X(FileOpen, boot)                           \
    X(FileClose, boot)                          \
    X(FileRead, boot)                           \
    X(FileGetInfo, boot)                        \
    X(LoadFile, boot)                           \
    X(GopQueryMode, boot)                       \
    X(GopSetMode, boot)                         \
    X(GopBlt, boot)                             \
    X(Tcg2GetEventLog, boot)                    \
    X(RngGetInfo, boot)                         \
    X(RngGetRNG, boot)                          \
    X(PciIoGetLocation, boot)                   \
    X(PciIoConfigRead, boot)                    \
    X(PciIoConfigWrite, boot)

enum class Service {
#define FAKE_UEFI_SERVICE_ENUM(name, kind) name,
    FAKE_UEFI_SERVICES(FAKE_UEFI_SERVICE_ENUM)
#undef FAKE_UEFI_SERVICE_ENUM
        Count
};

const char* service_name(Service service);

struct Config {
    // Host memory that backs the simulated physical memory, and the alignment of its
    // start (so that tests can place regions relative to 2 MiB boundaries).
    uint32_t arena_size = 128u << 20;
    uint32_t arena_alignment = 32u << 20;
    // The stride GetMemoryMap reports (sizeof(EFI_MEMORY_DESCRIPTOR) is 40; some firmware
    // reports more, which catches fixed-stride walks).
    uint32_t descriptor_size = 48;
    uint32_t descriptor_version = EFI_MEMORY_DESCRIPTOR_VERSION;
    // The default map: the arena is conventional memory except its first 64 KiB (loader
    // code: the running image) and the next 64 KiB (boot-services data).
    bool default_memory_map = true;
    // Keep the log of every call (long fuzzing runs turn it off).
    bool keep_call_log = true;
};

struct MemoryRegion {
    uint64_t start;
    uint64_t pages;
    uint32_t type;
    uint64_t attribute;
    bool allocated; // made by AllocatePages (FreePages may release it)
    bool pool = false; // pages that back one pool block (only FreePool releases them)
};

struct PageCall {
    uint64_t address;        // AllocatePages: the address handed out (else as handed in)
    uint64_t pages;
    uint32_t type;           // AllocatePages: the memory type
    uint32_t allocate_type;  // AllocatePages: the EFI_ALLOCATE_TYPE
    EFI_STATUS status;
    uint64_t requested = 0;  // AllocatePages: the address handed in (a limit, or the place)
};

struct PoolBlock {
    void* address;
    uint32_t size;
    uint32_t type;
    uint32_t pages = 0; // pages of the memory map that back it
};

struct Variable {
    std::u16string name;
    EFI_GUID vendor;
    uint32_t attributes;
    std::vector<uint8_t> data;
};

// A file of the fake boot volume.
struct FakeFile {
    std::vector<uint8_t> data;
    // The most bytes one Read delivers (0: as many as asked for and left).
    uint32_t read_cap = 0;
    // FileSize as GetInfo reports it, when it is to differ from the size of the data.
    std::optional<uint64_t> reported_size;
    // Added to the count that Read reports (a driver that claims more than it wrote).
    uint32_t over_report = 0;
};

struct LoadFileCall {
    std::vector<uint8_t> file_path; // the path handed over, up to and with its end node
    BOOLEAN boot_policy;
    UINTN size_in;
    void* buffer;
    EFI_STATUS status;
    UINTN size_out;
};

// EFI_LOAD_FILE2_PROTOCOL that hands out data. When answer is set it replies instead of
// the fake (after call counting and fault injection), with the size slot and the buffer.
struct FakeLoadFile {
    EFI_LOAD_FILE2_PROTOCOL protocol;
    EFI_HANDLE handle;
    std::vector<uint8_t> data;
    std::function<EFI_STATUS(UINTN* size, void* buffer)> answer;
    std::vector<LoadFileCall> calls;
};

struct ControllerCall {
    EFI_HANDLE controller;
    EFI_HANDLE driver;
    EFI_HANDLE child;
};

class FakeFirmware {
public:
    explicit FakeFirmware(const Config& config = Config());
    ~FakeFirmware();
    FakeFirmware(const FakeFirmware&) = delete;
    FakeFirmware& operator=(const FakeFirmware&) = delete;

    static FakeFirmware& current();

    EFI_SYSTEM_TABLE* system_table() { return &system_table_; }
    EFI_BOOT_SERVICES* boot_services() { return &boot_services_; }
    EFI_RUNTIME_SERVICES* runtime_services() { return &runtime_services_; }
    EFI_HANDLE image_handle() const { return image_handle_; }
    EFI_LOADED_IMAGE_PROTOCOL* loaded_image() { return &loaded_image_; }

    // --- Fault injection and call accounting ---------------------------------------------
    // The n-th call (1-based, counted from the firmware's creation) of the service fails
    // with the status, without any effect.
    void fail_call(Service service, uint32_t nth, EFI_STATUS status);
    // That call and every later one fail.
    void fail_calls_from(Service service, uint32_t nth, EFI_STATUS status);
    void clear_faults();
    uint32_t call_count(Service service) const;
    const std::vector<Service>& call_log() const { return call_log_; }
    // Misuse seen by the firmware (a service called after ExitBootServices, FreePool of a
    // pointer it never handed out, ...). Tests normally expect none.
    const std::vector<std::string>& violations() const { return violations_; }
    // Every service body starts here: counts the call and returns the injected status when
    // the call is to fail.
    std::optional<EFI_STATUS> enter(Service service);
    void record_violation(const std::string& what);

    // --- Physical memory -----------------------------------------------------------------
    uint32_t arena_base() const { return arena_base_; }
    uint32_t arena_size() const { return config_.arena_size; }
    // Replaces the memory map by no memory at all.
    void clear_memory_map();
    // Sets the range to the type (splitting what was there). Memory outside the arena can
    // be described but not touched.
    void set_memory(uint32_t type, uint64_t start, uint64_t pages,
                    uint64_t attribute = EFI_MEMORY_WB);
    const std::vector<MemoryRegion>& memory_regions() const { return regions_; }
    // The type of the page holding the address (EfiMaxMemoryType when unmapped).
    uint32_t memory_type_at(uint64_t address) const;
    // Whether every page of the range was allocated with AllocatePages as that type.
    bool pages_allocated(uint64_t start, uint64_t pages, uint32_t type) const;
    uint64_t allocated_pages() const;
    UINTN map_key() const { return map_key_; }
    const std::vector<PageCall>& allocate_pages_log() const { return allocate_log_; }
    const std::vector<PageCall>& free_pages_log() const { return free_log_; }
    void set_descriptor_size(uint32_t size) { config_.descriptor_size = size; }

    // --- Pool ------------------------------------------------------------------------------
    std::vector<PoolBlock> pool_blocks() const;
    size_t live_pool_count() const { return pool_.size(); }
    std::optional<PoolBlock> pool_block(const void* address) const;

    // --- Handles and protocols -----------------------------------------------------------
    EFI_HANDLE create_handle();
    void install_protocol(EFI_HANDLE handle, const EFI_GUID& protocol, void* interface);
    void* protocol_on(EFI_HANDLE handle, const EFI_GUID& protocol) const;
    std::vector<EFI_HANDLE> handles_with(const EFI_GUID& protocol) const;
    const std::vector<ControllerCall>& disconnect_log() const { return disconnect_log_; }
    const std::vector<ControllerCall>& connect_log() const { return connect_log_; }

    // --- Load options of the running image -----------------------------------------------
    // A copy of exactly these bytes (no terminator added), or no load options at all.
    void set_load_options_bytes(const void* data, uint32_t size);
    // The text, with a terminating NUL unit when terminate is set.
    void set_load_options(std::u16string_view text, bool terminate = true);
    void clear_load_options();

    // --- Configuration tables ------------------------------------------------------------
    void* config_table(const EFI_GUID& guid) const;
    size_t config_table_count() const { return config_tables_.size(); }
    // Appends an entry without the replacement rule of InstallConfigurationTable (for
    // tables that a firmware lists twice).
    void append_config_table(const EFI_GUID& guid, void* table);

    // --- Console ---------------------------------------------------------------------------
    // Each OutputString call's text, as handed over.
    const std::vector<std::u16string>& console_chunks() const { return console_chunks_; }
    std::u16string console_text() const;
    // The console text as UTF-8 (lone surrogates as U+FFFD).
    std::string console_utf8() const;
    void clear_console() { console_chunks_.clear(); }
    // A key that becomes available at the given virtual time (100 ns units).
    void queue_key(EFI_INPUT_KEY key, uint64_t available_at = 0);

    // --- Variables -------------------------------------------------------------------------
    void set_variable(std::u16string_view name, const EFI_GUID& vendor, uint32_t attributes,
                      std::vector<uint8_t> data);
    const Variable* variable(std::u16string_view name, const EFI_GUID& vendor) const;

    // --- Boot volume, device paths, load-file protocol -------------------------------------
    // Puts EFI_SIMPLE_FILE_SYSTEM_PROTOCOL over the fake's files on a new device handle and
    // makes it the running image's DeviceHandle (once; later calls return the same handle).
    EFI_HANDLE add_boot_volume();
    // A file at the path ('\' separators; leading separators are ignored), replacing any
    // file there. Names match exactly, case included.
    FakeFile& add_file(std::u16string_view path, std::vector<uint8_t> data);
    // Volume roots and files opened and not yet closed.
    size_t open_file_count() const { return open_files_.size(); }
    // Every name handed to Open, in order.
    const std::vector<std::u16string>& opened_names() const { return opened_names_; }
    // Installs a copy of the device path (size bytes: its nodes and the end node) on the
    // handle as EFI_DEVICE_PATH_PROTOCOL.
    void install_device_path(EFI_HANDLE handle, const void* path, size_t size);
    // A new handle with the device path and EFI_LOAD_FILE2_PROTOCOL serving the data.
    FakeLoadFile& add_load_file(const std::vector<uint8_t>& path, std::vector<uint8_t> data);
    // The initial RAM disk as a loader offers it: add_load_file on the vendor media path of
    // DORVA_EFI_INITRD_MEDIA_GUID.
    FakeLoadFile& add_initrd(std::vector<uint8_t> data)
    {
        return add_load_file(vendor_media_path(DORVA_EFI_INITRD_MEDIA_GUID), std::move(data));
    }
    // The path of one vendor media node with the GUID, then the end node.
    static std::vector<uint8_t> vendor_media_path(const EFI_GUID& guid);
    // Each path handed to LocateDevicePath, up to and with its end node.
    const std::vector<std::vector<uint8_t>>& located_paths() const { return located_paths_; }

    // --- Time, events, exit ----------------------------------------------------------------
    uint64_t now() const { return now_; } // virtual time in 100 ns units
    void advance_time(uint64_t ticks);
    size_t live_event_count() const { return events_.size(); }
    bool boot_services_exited() const { return exited_; }
    const std::vector<EFI_MEMORY_DESCRIPTOR>& virtual_map() const { return virtual_map_; }
    bool virtual_map_set() const { return virtual_map_set_; }
    uint32_t watchdog_timeout() const { return watchdog_timeout_; }

    // Service bodies (public so that the table thunks reach them).
    EFI_STATUS allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                              EFI_PHYSICAL_ADDRESS* memory);
    EFI_STATUS free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
    EFI_STATUS get_memory_map(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key,
                              UINTN* descriptor_size, UINT32* version);
    EFI_STATUS allocate_pool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer);
    EFI_STATUS free_pool(VOID* buffer);
    EFI_STATUS create_event(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const VOID* context,
                            EFI_EVENT* event);
    EFI_STATUS set_timer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 time);
    EFI_STATUS wait_for_event(UINTN count, EFI_EVENT* events, UINTN* index);
    EFI_STATUS signal_event(EFI_EVENT event);
    EFI_STATUS close_event(EFI_EVENT event);
    EFI_STATUS check_event(EFI_EVENT event);
    EFI_STATUS install_protocol_interface(EFI_HANDLE* handle, const EFI_GUID* protocol,
                                          EFI_INTERFACE_TYPE type, VOID* interface);
    EFI_STATUS reinstall_protocol_interface(EFI_HANDLE handle, const EFI_GUID* protocol,
                                            VOID* old_interface, VOID* new_interface);
    EFI_STATUS uninstall_protocol_interface(EFI_HANDLE handle, const EFI_GUID* protocol,
                                            VOID* interface);
    EFI_STATUS handle_protocol(EFI_HANDLE handle, const EFI_GUID* protocol, VOID** interface);
    EFI_STATUS locate_handle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* protocol,
                             VOID* search_key, UINTN* size, EFI_HANDLE* buffer);
    EFI_STATUS install_configuration_table(const EFI_GUID* guid, VOID* table);
    EFI_STATUS exit_boot_services(EFI_HANDLE image, UINTN key);
    EFI_STATUS stall(UINTN microseconds);
    EFI_STATUS set_watchdog_timer(UINTN timeout, UINT64 code, UINTN size, CHAR16* data);
    EFI_STATUS connect_controller(EFI_HANDLE controller, EFI_HANDLE* driver,
                                  EFI_DEVICE_PATH_PROTOCOL* remaining, BOOLEAN recursive);
    EFI_STATUS disconnect_controller(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child);
    EFI_STATUS open_protocol(EFI_HANDLE handle, const EFI_GUID* protocol, VOID** interface,
                             EFI_HANDLE agent, EFI_HANDLE controller, UINT32 attributes);
    EFI_STATUS close_protocol(EFI_HANDLE handle, const EFI_GUID* protocol, EFI_HANDLE agent,
                              EFI_HANDLE controller);
    EFI_STATUS protocols_per_handle(EFI_HANDLE handle, EFI_GUID*** buffer, UINTN* count);
    EFI_STATUS locate_handle_buffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* protocol,
                                    VOID* search_key, UINTN* count, EFI_HANDLE** buffer);
    EFI_STATUS locate_protocol(const EFI_GUID* protocol, VOID* registration, VOID** interface);
    EFI_STATUS output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* console, const CHAR16* text);
    EFI_STATUS read_key_stroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* console, EFI_INPUT_KEY* key);
    EFI_STATUS get_variable(const CHAR16* name, const EFI_GUID* vendor, UINT32* attributes,
                            UINTN* size, VOID* data);
    EFI_STATUS get_next_variable_name(UINTN* size, CHAR16* name, EFI_GUID* vendor);
    EFI_STATUS set_variable_service(const CHAR16* name, const EFI_GUID* vendor,
                                    UINT32 attributes, UINTN size, const VOID* data);
    EFI_STATUS set_virtual_address_map(UINTN size, UINTN descriptor_size, UINT32 version,
                                       EFI_MEMORY_DESCRIPTOR* map);
    EFI_STATUS get_time(EFI_TIME* time, EFI_TIME_CAPABILITIES* capabilities);
    EFI_STATUS locate_device_path(const EFI_GUID* protocol, EFI_DEVICE_PATH_PROTOCOL** path,
                                  EFI_HANDLE* device);
    EFI_STATUS open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* file_system, EFI_FILE_PROTOCOL** root);
    EFI_STATUS file_open(EFI_FILE_PROTOCOL* file, EFI_FILE_PROTOCOL** opened, const CHAR16* name,
                         UINT64 mode, UINT64 attributes);
    EFI_STATUS file_close(EFI_FILE_PROTOCOL* file);
    EFI_STATUS file_read(EFI_FILE_PROTOCOL* file, UINTN* size, VOID* buffer);
    EFI_STATUS file_get_info(EFI_FILE_PROTOCOL* file, const EFI_GUID* type, UINTN* size,
                             VOID* buffer);
    EFI_STATUS load_file(EFI_LOAD_FILE2_PROTOCOL* protocol, EFI_DEVICE_PATH_PROTOCOL* path,
                         BOOLEAN boot_policy, UINTN* size, VOID* buffer);

private:
    struct Handle {
        std::vector<std::pair<EFI_GUID, void*>> protocols;
    };
    struct Event {
        uint32_t type;
        EFI_TPL tpl;
        EFI_EVENT_NOTIFY notify;
        void* context;
        bool signaled = false;
        bool armed = false;
        uint64_t trigger_at = 0;
        uint64_t period = 0;
    };
    struct Fault {
        uint32_t first;
        bool repeat;
        EFI_STATUS status;
    };
    struct QueuedKey {
        EFI_INPUT_KEY key;
        uint64_t available_at;
    };

    void setup_tables();
    void update_crc(EFI_TABLE_HEADER* header, uint32_t size);
    void publish_config_tables();
    void change_map();
    bool backed(uint64_t start, uint64_t bytes) const;
    void poison_free_memory(uint64_t start, uint64_t bytes, bool free);
    void assign_range(uint64_t start, uint64_t pages, uint32_t type, uint64_t attribute,
                      bool allocated, bool pool = false);
    std::optional<uint64_t> find_free_in_arena(uint64_t pages) const;
    std::optional<uint64_t> find_free(uint64_t pages, uint64_t highest_end) const;
    bool range_free(uint64_t start, uint64_t pages) const;
    Handle* find_handle(EFI_HANDLE handle) const;
    Event* find_event(EFI_EVENT event) const;
    void fire_timers();
    bool key_ready() const;
    bool event_ready(Event* event);
    std::optional<uint64_t> next_wake_time() const;

    static FakeFirmware* instance_;

    Config config_;
    void* mapping_ = nullptr;
    size_t mapping_size_ = 0;
    uint32_t arena_base_ = 0;

    EFI_SYSTEM_TABLE system_table_{};
    EFI_BOOT_SERVICES boot_services_{};
    EFI_RUNTIME_SERVICES runtime_services_{};
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out_{};
    SIMPLE_TEXT_OUTPUT_MODE con_out_mode_{};
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL con_in_{};
    EFI_LOADED_IMAGE_PROTOCOL loaded_image_{};
    std::u16string firmware_vendor_;

    std::vector<uint32_t> call_counts_;
    std::vector<Service> call_log_;
    std::multimap<Service, Fault> faults_;
    std::vector<std::string> violations_;

    std::vector<MemoryRegion> regions_; // sorted, non-overlapping
    UINTN map_key_ = 1;
    std::vector<PageCall> allocate_log_;
    std::vector<PageCall> free_log_;
    std::map<void*, PoolBlock> pool_;

    std::vector<std::unique_ptr<Handle>> handles_; // in creation order
    EFI_HANDLE image_handle_ = nullptr;
    EFI_HANDLE console_handle_ = nullptr;
    std::vector<ControllerCall> disconnect_log_;
    std::vector<ControllerCall> connect_log_;

    std::unique_ptr<uint8_t[]> load_options_; // exactly the bytes set, for ASan

    std::vector<EFI_CONFIGURATION_TABLE> config_tables_;
    EFI_CONFIGURATION_TABLE* published_config_ = nullptr;

    std::vector<std::u16string> console_chunks_;
    std::vector<QueuedKey> keys_;

    std::vector<Variable> variables_;

    uint64_t now_ = 0;
    uint64_t monotonic_count_ = 0;
    EFI_TPL tpl_ = TPL_APPLICATION;
    std::map<void*, std::unique_ptr<Event>> events_;
    bool exited_ = false;
    std::vector<EFI_MEMORY_DESCRIPTOR> virtual_map_;
    bool virtual_map_set_ = false;
    uint32_t watchdog_timeout_ = 300;

    // Boot volume (fake_files.cpp).
    struct OpenFile {
        EFI_FILE_PROTOCOL protocol;
        std::u16string path; // empty for the root directory
        const FakeFile* file; // nullptr for the root directory
        uint64_t position = 0;
    };
    OpenFile* new_open_file(std::u16string path, const FakeFile* file);
    OpenFile* find_open_file(EFI_FILE_PROTOCOL* file);
    bool writable(const void* start, size_t bytes) const;
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL file_system_{};
    EFI_HANDLE volume_handle_ = nullptr;
    std::map<std::u16string, FakeFile> files_;
    std::map<EFI_FILE_PROTOCOL*, std::unique_ptr<OpenFile>> open_files_;
    std::vector<std::u16string> opened_names_;
    std::vector<std::unique_ptr<uint8_t[]>> device_paths_;
    std::vector<std::unique_ptr<FakeLoadFile>> load_files_;
    std::vector<std::vector<uint8_t>> located_paths_;
};

// UTF-16 to UTF-8 for assertions (lone surrogates become U+FFFD).
std::string to_utf8(std::u16string_view text);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, uint32_t code_point);

} // namespace fake_uefi
