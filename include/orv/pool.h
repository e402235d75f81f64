/* Pool and lookup calls of ORVWINNT: the mapping of the workstation's information pool, its
 * request elements and sequence counter, the queue names of a process, and the searches of
 * its server and alias tables. The searches take no lock; names are 8 characters and
 * workstation ids 2, blank-padded and not terminated. */
#ifndef ORV_POOL_H
#define ORV_POOL_H

#include "orv/abi.h"

/* Results of the searches: found exactly, found through a '#' in the table's name, found
 * more than once (FINDRESOURCE only), not found. */
#define ORV_LOOKUP_EXACT ((uint16_t)0)
#define ORV_LOOKUP_PATTERN ((uint16_t)1)
#define ORV_LOOKUP_SEVERAL ((uint16_t)2)
#define ORV_LOOKUP_NOT_FOUND ((uint16_t)0xFFFF)
/* Index left by FINDSRV when the scan met no free entry. */
#define ORV_LOOKUP_END ((int16_t)-2)

/* Name field of a server entry that FINDSRV compares. */
#define ORV_LOOKUP_BY_NAME ((uint16_t)1)
#define ORV_LOOKUP_BY_TARGET ((uint16_t)2)
#define ORV_LOOKUP_BY_PROGRAM ((uint16_t)3)

/* Ranges of GaltAllocPool: 1 the requester range, any other value the router range. */
#define ORV_ELEMENT_RANGE_REQUESTER 1u
#define ORV_ELEMENT_RANGE_ROUTER 2u

/* Size of each queue name create_queues_name writes. */
#define ORV_QUEUE_NAME_LENGTH 28u

ORV_BEGIN_DECLS

/* Maps the information pool and "SRIUBUFF" at the first use and counts one use: 0, or 69
 * when the platform is not loaded. FREEINFOPOOL counts one off and unmaps at zero. */
ORV_API uint32_t GETINFOPOOL(void);
ORV_API uint32_t FREEINFOPOOL(void);
/* The input and request queue names of a process (two 28-byte buffers); name is not read. */
ORV_API void create_queues_name(char* inputName, char* requestName, uint32_t processId,
                                const char* name);
/* 23; also switches trace recording on in the calling process. */
ORV_API uint16_t CHECK_GALT_VERSION(void);
/* Sets the workstation id that this process's trace records carry. */
ORV_API void set_pc_id(const char* workstationId);
/* An empty routine at the start of the library's code, whose address the dumps print. */
ORV_API void ORVTOPA_Start(void);

/* Takes a free request element and stores its 32-bit address in record[0]: 0 or "LG". */
ORV_API uint32_t GaltAllocPool(uint32_t* record, uint32_t range);
/* Frees the element at record[0]; its sequence and load stamp are cleared with it. */
ORV_API uint32_t GaltFreePool(uint32_t* record);
/* Advances the 16-bit counter at counter (the pool's sequence, unaligned) under the pool's
 * mutex and returns its new value. */
ORV_API uint16_t seq_num(void* counter);
/* DosAllocSharedMem with its failure logged: 0, 0x01000038 (no memory) or "OS". */
ORV_API uint32_t ORVDosAllocSharedMem(uint32_t* address, const char* name, uint32_t size,
                                      uint32_t flags);

/* 0 when the length bytes are equal; else 1 when every byte of tableName equals the
 * name's or is '#'; else 0xFFFF. */
ORV_API uint16_t MOREGENERAL(const char* name, const char* tableName, uint16_t length);
/* The searches resume at *index and leave it at the entry found. An index outside the
 * table is never read: it ends the search with nothing found. */
ORV_API uint16_t FINDSRV(const char* name, int16_t* index, uint16_t type);
ORV_API uint16_t SEARCHLTABLE(const char* name, const char* workstationId, uint16_t registeredOnly,
                              int16_t* index, uint16_t type);
ORV_API uint16_t WHILE_SEARCHLTABLE(uint32_t processId, const char* name, const char* workstationId,
                                    uint16_t registeredOnly, int16_t* index, uint16_t type);
ORV_API uint16_t FINDRESOURCE(const char* name, const char* workstationId, int16_t* index);
ORV_API uint16_t FINDPID(const char* workstationId, uint32_t processId, int16_t* index);
ORV_API uint16_t FINDRAS(char type, int16_t* index);
ORV_API uint16_t FINDALIAS(const char* name, int16_t* index);

ORV_END_DECLS

#endif
