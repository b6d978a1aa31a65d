// EFI_SIMPLE_FILE_SYSTEM_PROTOCOL and EFI_FILE_PROTOCOL: files of the boot volume.
#pragma once

#include "uefi/types.h"

// Reads and writes files on a volume through two linked tables of function pointers. OpenVolume
// yields the root directory as an EFI_FILE_PROTOCOL, and Open on that handle yields further
// handles of the same type, for files and directories alike. Each handle keeps its own position,
// which Read and Write advance, and stays open until Close or Delete. To load a whole file, a
// caller opens it, gets its length from GetInfo, reads into a buffer of that size and closes it.
constexpr EFI_GUID EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = {
    0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
// Passed as InformationType to GetInfo or SetInfo to select the EFI_FILE_INFO record.
constexpr EFI_GUID EFI_FILE_INFO_ID = {
    0x09576e92, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

constexpr UINT64 EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION = 0x00010000;
constexpr UINT64 EFI_FILE_PROTOCOL_REVISION = 0x00010000;
// The members from OpenEx onward exist only from this revision, so check Revision before calling
// them.
constexpr UINT64 EFI_FILE_PROTOCOL_REVISION2 = 0x00020000;

// Open modes and file attributes.
constexpr UINT64 EFI_FILE_MODE_READ = 0x0000000000000001ull;
constexpr UINT64 EFI_FILE_MODE_WRITE = 0x0000000000000002ull;
// Valid only together with read and write, giving 0x8000000000000003. The attributes below apply
// to Open only when this bit is set.
constexpr UINT64 EFI_FILE_MODE_CREATE = 0x8000000000000000ull;
constexpr UINT64 EFI_FILE_READ_ONLY = 0x01;
constexpr UINT64 EFI_FILE_HIDDEN = 0x02;
constexpr UINT64 EFI_FILE_SYSTEM = 0x04;
constexpr UINT64 EFI_FILE_RESERVED = 0x08;
constexpr UINT64 EFI_FILE_DIRECTORY = 0x10;
constexpr UINT64 EFI_FILE_ARCHIVE = 0x20;

struct EFI_FILE_PROTOCOL;
struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL;

// Carries one asynchronous request for the Ex calls. With a non-null Event the call may return
// before the work is done, so the token and its Buffer must stay alive until the event is
// signalled; Status then holds the outcome.
struct EFI_FILE_IO_TOKEN {
    EFI_EVENT Event;
    EFI_STATUS Status;
    UINTN BufferSize;
    VOID* Buffer;
};

typedef EFI_STATUS(EFIAPI* EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME)(
    IN EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* This, OUT EFI_FILE_PROTOCOL** Root);

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
    UINT64 Revision;
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME OpenVolume;
};
static_assert(offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == 8, "file system layout");
// OpenVolume ends at 12; the 8-byte alignment of Revision pads the size to 16.
static_assert(sizeof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL) == 16, "file system layout");

// FileName is relative to the directory behind This, and uses backslashes as separators.
typedef EFI_STATUS(EFIAPI* EFI_FILE_OPEN)(IN EFI_FILE_PROTOCOL* This,
                                          OUT EFI_FILE_PROTOCOL** NewHandle,
                                          IN const CHAR16* FileName, IN UINT64 OpenMode,
                                          IN UINT64 Attributes);
typedef EFI_STATUS(EFIAPI* EFI_FILE_CLOSE)(IN EFI_FILE_PROTOCOL* This);
// Closes the handle whatever the outcome. A file that could not be removed is reported as a
// warning, whose top bit is clear, so EFI_ERROR does not catch it.
typedef EFI_STATUS(EFIAPI* EFI_FILE_DELETE)(IN EFI_FILE_PROTOCOL* This);
// BufferSize goes in as the capacity and comes back as the bytes read, 0 at the end of a file. On
// a directory, one call returns one EFI_FILE_INFO entry.
typedef EFI_STATUS(EFIAPI* EFI_FILE_READ)(IN EFI_FILE_PROTOCOL* This, IN OUT UINTN* BufferSize,
                                          OUT VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_FILE_WRITE)(IN EFI_FILE_PROTOCOL* This, IN OUT UINTN* BufferSize,
                                           IN VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_FILE_GET_POSITION)(IN EFI_FILE_PROTOCOL* This,
                                                  OUT UINT64* Position);
// A Position with all 64 bits set moves to the end of the file.
typedef EFI_STATUS(EFIAPI* EFI_FILE_SET_POSITION)(IN EFI_FILE_PROTOCOL* This,
                                                  IN UINT64 Position);
// A buffer that is too small gives EFI_BUFFER_TOO_SMALL and stores the needed size in BufferSize,
// so a caller can ask once for the size and again for the data.
typedef EFI_STATUS(EFIAPI* EFI_FILE_GET_INFO)(IN EFI_FILE_PROTOCOL* This,
                                              IN const EFI_GUID* InformationType,
                                              IN OUT UINTN* BufferSize, OUT VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_FILE_SET_INFO)(IN EFI_FILE_PROTOCOL* This,
                                              IN const EFI_GUID* InformationType,
                                              IN UINTN BufferSize, IN VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_FILE_FLUSH)(IN EFI_FILE_PROTOCOL* This);
typedef EFI_STATUS(EFIAPI* EFI_FILE_OPEN_EX)(IN EFI_FILE_PROTOCOL* This,
                                             OUT EFI_FILE_PROTOCOL** NewHandle,
                                             IN const CHAR16* FileName, IN UINT64 OpenMode,
                                             IN UINT64 Attributes,
                                             IN OUT EFI_FILE_IO_TOKEN* Token);
typedef EFI_STATUS(EFIAPI* EFI_FILE_READ_EX)(IN EFI_FILE_PROTOCOL* This,
                                             IN OUT EFI_FILE_IO_TOKEN* Token);
typedef EFI_STATUS(EFIAPI* EFI_FILE_WRITE_EX)(IN EFI_FILE_PROTOCOL* This,
                                              IN OUT EFI_FILE_IO_TOKEN* Token);
typedef EFI_STATUS(EFIAPI* EFI_FILE_FLUSH_EX)(IN EFI_FILE_PROTOCOL* This,
                                              IN OUT EFI_FILE_IO_TOKEN* Token);

struct EFI_FILE_PROTOCOL {
    UINT64 Revision;
    EFI_FILE_OPEN Open;
    EFI_FILE_CLOSE Close;
    EFI_FILE_DELETE Delete;
    EFI_FILE_READ Read;
    EFI_FILE_WRITE Write;
    EFI_FILE_GET_POSITION GetPosition;
    EFI_FILE_SET_POSITION SetPosition;
    EFI_FILE_GET_INFO GetInfo;
    EFI_FILE_SET_INFO SetInfo;
    EFI_FILE_FLUSH Flush;
    EFI_FILE_OPEN_EX OpenEx;
    EFI_FILE_READ_EX ReadEx;
    EFI_FILE_WRITE_EX WriteEx;
    EFI_FILE_FLUSH_EX FlushEx;
};
static_assert(offsetof(EFI_FILE_PROTOCOL, Open) == 8, "file protocol layout");
// Three 4-byte pointers (Open, Close, Delete) follow the 8-byte Revision: 8 + 3 * 4 = 20.
static_assert(offsetof(EFI_FILE_PROTOCOL, Read) == 20, "file protocol layout");
static_assert(offsetof(EFI_FILE_PROTOCOL, GetInfo) == 36, "file protocol layout");
static_assert(offsetof(EFI_FILE_PROTOCOL, FlushEx) == 60, "file protocol layout");
static_assert(sizeof(EFI_FILE_PROTOCOL) == 64, "file protocol layout");

// The name runs past the declared array, so sizeof is not a large enough buffer in general. A
// six-letter name needs 80 + 2 * 7 = 94 bytes, while sizeof is 88.
struct EFI_FILE_INFO {
    UINT64 Size; // of this structure, the file name included
    UINT64 FileSize;
    UINT64 PhysicalSize;
    EFI_TIME CreateTime;
    EFI_TIME LastAccessTime;
    EFI_TIME ModificationTime;
    UINT64 Attribute;
    CHAR16 FileName[1]; // NUL-terminated, of variable length
};
static_assert(offsetof(EFI_FILE_INFO, FileSize) == 8, "file info layout");
static_assert(offsetof(EFI_FILE_INFO, CreateTime) == 24, "file info layout");
static_assert(offsetof(EFI_FILE_INFO, Attribute) == 72, "file info layout");
static_assert(offsetof(EFI_FILE_INFO, FileName) == 80, "file info layout");
