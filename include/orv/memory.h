/* Memory calls of ORVMAP: shared segments in the region, private memory, the size of a
 * segment and the pointer probe. Every call returns a TOPA error number (0 success).
 * Addresses of shared segments are 32-bit (the region lies below 4 GB: cast with
 * (void*)(uintptr_t)address to use one); private memory and DosFreeMem, which takes either
 * kind, use native pointers. */
#ifndef ORV_MEMORY_H
#define ORV_MEMORY_H

#include "orv/abi.h"

#ifndef __cplusplus
#include <stdbool.h>
#endif

/* Allocation and access flags. */
#define PAG_READ 0x1u
#define PAG_WRITE 0x2u
#define PAG_EXECUTE 0x4u
#define PAG_GUARD 0x8u
#define PAG_COMMIT 0x10u
#define PAG_DECOMMIT 0x20u
#define OBJ_TILE 0x40u
#define OBJ_GIVEABLE 0x100u
#define OBJ_GETTABLE 0x200u
#define PAG_DEFAULT 0x400u
/* Further flags that DosQueryMem reports. */
#define PAG_SHARED 0x2000u
#define PAG_FREE 0x4000u
#define PAG_BASE 0x10000u

/* The caller's record of CHKPTR: flags are set to 1, never cleared. */
#pragma pack(push, 1)
typedef struct PointerCheckRecord {
  uint16_t reserved;
  uint16_t readable;    /* offset 2 */
  uint16_t readableToo; /* offset 4: set together with readable */
  uint16_t writable;    /* offset 6 */
} PointerCheckRecord;
#pragma pack(pop)
ORV_STATIC_ASSERT(sizeof(PointerCheckRecord) == 8, "PointerCheckRecord size");
ORV_STATIC_ASSERT(offsetof(PointerCheckRecord, readable) == 2, "PointerCheckRecord readable");
ORV_STATIC_ASSERT(offsetof(PointerCheckRecord, readableToo) == 4, "PointerCheckRecord readableToo");
ORV_STATIC_ASSERT(offsetof(PointerCheckRecord, writable) == 6, "PointerCheckRecord writable");

ORV_BEGIN_DECLS

/* A segment in the region mapped in the caller with use count 1; its address in *address.
 * A named segment is neither giveable nor gettable, an unnamed one is one of them (87).
 * 87 bad arguments, 183 name allocated, 8 no block, atom table or use table full. */
ORV_API uint32_t DosAllocSharedMem(uint32_t* address, const char* name, uint32_t size,
                                   uint32_t flags);
/* Maps an unnamed segment in a live process that holds the library, on its behalf; a
 * segment it already has is given without change. 87 flags, 5 no such segment, named
 * segment or no such process, 8 use table full. */
ORV_API uint32_t DosGiveSharedMem(uint32_t address, uint32_t processId, uint32_t flags);
/* The platform's own. A give that a failed hand-over can undo: as DosGiveSharedMem, *added
 * telling whether the target got a use of its own from this give. DosTakeBackSharedMem ends
 * a use that such a give added, so that the target holds nothing it never heard of: 0, or 5
 * when the target holds no use of the segment. */
ORV_API uint32_t DosGiveSharedMemUndoable(uint32_t address, uint32_t processId, uint32_t flags,
                                          bool* added);
ORV_API uint32_t DosTakeBackSharedMem(uint32_t address, uint32_t processId);
/* Maps an unnamed segment in the caller; one it already has is left as it is (0).
 * 87 flags, 5 no such segment or a named one, 8 use table full. */
ORV_API uint32_t DosGetSharedMem(uint32_t address, uint32_t flags);
/* Maps a named segment in the caller, or counts one more use of it. *address is 0 until it
 * succeeds. 87 flags or null arguments, 2 unknown name, 123 no segment of that name. */
ORV_API uint32_t DosGetNamedSharedMem(uint32_t* address, const char* name, uint32_t flags);
/* Ends one use of a shared segment (its last use unmaps it; the last process frees it), or
 * releases private memory of DosAllocMem whole. 5 when it is neither. */
ORV_API uint32_t DosFreeMem(void* address);
/* Private memory: committed read/write/execute with PAG_COMMIT, else reserved. 87, 8. */
ORV_API uint32_t DosAllocMem(void** address, uint32_t size, uint32_t flags);
/* Commits (with the protection of the flags; PAG_DEFAULT alone: read/write/execute) or
 * decommits pages of private memory; no effect inside the region. 87, 5. */
ORV_API uint32_t DosSetMem(void* address, uint32_t size, uint32_t flags);
/* Describes the range at address: *length is cut to the end of the run of like pages that
 * holds it, *flags gets PAG_* bits. 87 for a length of 0 or null outputs. */
ORV_API uint32_t DosQueryMem(const void* address, uint32_t* length, uint32_t* flags);
/* The byte size an allocation asked for, by selector. 5 when no segment has it. */
ORV_API uint32_t Dos16SizeSeg(uint16_t selector, uint32_t* size);
/* Probes [address, address + length): sets the readable flags and the writable flag of the
 * record for what holds; 0 when the range is writable, 1 otherwise (87: no record). */
ORV_API uint32_t CHKPTR(const void* address, uint16_t length, PointerCheckRecord* record);

ORV_END_DECLS

#endif
