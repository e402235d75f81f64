/* orvxlate: translation of byte strings between a PC code page and a host EBCDIC code page,
 * single-byte and mixed, shift-out 0x0E and shift-in 0x0F framing double-byte runs on the
 * host side. Code pages are named by CCSID. Safe from any thread. */
#ifndef ORV_GUITOOLS_ORVXLATE_H
#define ORV_GUITOOLS_ORVXLATE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define XLATE_OK 0
#define XLATE_SOURCE_TOO_LONG 1
#define XLATE_BROKEN_PAIR 2
#define XLATE_SHIFT_STOPPED 3
#define XLATE_NO_BUFFER 4
#define XLATE_NO_TABLE 5
#define XLATE_NOT_ALLOWED 7

#define XLATE_MAX_SOURCE 4096

/* Fills (or, with no array, counts) the pairs (PC CCSID, host CCSID) of the PC-to-host rows
 * while two integers of room are left; returns the number of integers. */
int32_t ListSupportedCCSIDs(int32_t* ccsids, int32_t length);
/* PC to host, and host to PC. *targetLength is the capacity in and the bytes the whole
 * translation needs out; with no target buffer only the count is made. */
int32_t TranslateAE(const uint8_t* source, uint32_t sourceLength, uint32_t sourceCcsid,
                    uint8_t* target, uint32_t* targetLength, uint32_t targetCcsid,
                    int32_t stopOnShift);
int32_t TranslateEA(const uint8_t* source, uint32_t sourceLength, uint32_t sourceCcsid,
                    uint8_t* target, uint32_t* targetLength, uint32_t targetCcsid,
                    int32_t stopOnShift);

#ifdef __cplusplus
}
#endif

#endif
