/* The request interface of ORVWINNT: the request block CPRB as a program fills it in its own
 * memory, its codes, the optional control blocks, and the six request calls in their plain,
 * "32" and standard-convention forms. Each call returns the low 16 bits of its result code
 * and keeps the whole code in the block; any thread may call them. */
#ifndef ORV_REQUESTS_H
#define ORV_REQUESTS_H

#include "orv/abi.h"

/* ---- Codes ------------------------------------------------------------------------- */

typedef uint16_t FunctionCode; /* two letters, the first in the high byte */
typedef uint32_t ReturnCode;   /* the calls return its low 16 bits */

/* A function code holds its first letter in the high byte: "IN" is 0x494E. */
#define ORV_FUNCTION_CODE(first, second) \
  ((uint16_t)(((uint16_t)(uint8_t)(first) << 8) | (uint8_t)(second)))
/* Platform codes are 0x01000000 plus two letters ("L5" is 0x01004C35) or a number. */
#define ORV_RETURN_CODE(first, second) ((uint32_t)(0x01000000u | ORV_FUNCTION_CODE(first, second)))

/* Function codes the library acts on. */
#define ORV_FUNCTION_RESOURCES_UP ORV_FUNCTION_CODE('&', '&')   /* notice: resources up */
#define ORV_FUNCTION_RESOURCES_DOWN ORV_FUNCTION_CODE('*', '*') /* notice: resources gone */
#define ORV_FUNCTION_IN ORV_FUNCTION_CODE('I', 'N') /* sign-on; a server's initialise */
#define ORV_FUNCTION_EJ ORV_FUNCTION_CODE('E', 'J') /* sign-off */
#define ORV_FUNCTION_ES ORV_FUNCTION_CODE('E', 'S') /* end request */
#define ORV_FUNCTION_IS ORV_FUNCTION_CODE('I', 'S') /* a process attached */
#define ORV_FUNCTION_OC ORV_FUNCTION_CODE('O', 'C') /* server code: pass on as a request */
#define ORV_FUNCTION_SP ORV_FUNCTION_CODE('S', 'P') /* register a window notification */
#define ORV_FUNCTION_TP ORV_FUNCTION_CODE('T', 'P') /* remove a window notification */
#define ORV_FUNCTION_TT ORV_FUNCTION_CODE('T', 'T') /* timer expiry notice */

/* Return codes by number. */
#define ORV_RC_OK 0x00000000u
#define ORV_RC_NO_MEMORY 0x01000038u           /* no memory for a request message */
#define ORV_RC_NOT_ATTACHED 0x01000402u        /* not attached, or the platform reloaded */
#define ORV_RC_NOT_LOADED 0x01000404u          /* platform not loaded, router gone */
#define ORV_RC_PARAMETER_SHORT 0x01000602u     /* registration/timer parameter short */
#define ORV_RC_REPLY_CUT 0x01000604u           /* reply cut, or an area not writable */
#define ORV_RC_FALSE_SUPERVISOR 0x01000608u    /* "HUB     " origin, no platform copy */
#define ORV_RC_UNEXPECTED_DATA 0x01000609u     /* data where none is taken, bad length */
#define ORV_RC_REQUEST_PARM_AREA 0x0100060Cu   /* request parameter not readable/writable */
#define ORV_RC_REQUEST_DATA_AREA 0x0100060Eu   /* request data not readable/writable */
#define ORV_RC_REPLY_PARM_AREA 0x01000610u     /* reply parameter not readable/writable */
#define ORV_RC_REPLY_DATA_COPY 0x01000611u     /* reply data not writable at the copy */
#define ORV_RC_REPLY_DATA_AREA 0x01000612u     /* reply data not readable/writable */
#define ORV_RC_BAD_NAME_OR_LENGTHS 0x01000C04u /* name without '#', lengths too large */
#define ORV_RC_BAD_ELEMENT 0x01000C06u         /* queue element that is no request block */
/* Return codes by letters. */
#define ORV_RC_L0 ORV_RETURN_CODE('L', '0') /* parameter and data too long */
#define ORV_RC_L1 ORV_RETURN_CODE('L', '1') /* no server of that name */
#define ORV_RC_L2 ORV_RETURN_CODE('L', '2') /* destination workstation down */
#define ORV_RC_L3 ORV_RETURN_CODE('L', '3') /* destination workstation unknown */
#define ORV_RC_L5 ORV_RETURN_CODE('L', '5') /* server not active */
#define ORV_RC_L8 ORV_RETURN_CODE('L', '8') /* reply time-out */
#define ORV_RC_LB ORV_RETURN_CODE('L', 'B') /* bad block */
#define ORV_RC_LE ORV_RETURN_CODE('L', 'E') /* remote destination, no router */
#define ORV_RC_LG ORV_RETURN_CODE('L', 'G') /* no free element, forwarding failed */
#define ORV_RC_LH ORV_RETURN_CODE('L', 'H') /* element no longer this request's */
#define ORV_RC_LJ ORV_RETURN_CODE('L', 'J') /* supervisor function under access control */
#define ORV_RC_LL ORV_RETURN_CODE('L', 'L') /* unknown reply id, no element */
#define ORV_RC_OS ORV_RETURN_CODE('O', 'S') /* router queue write or allocation failed */
#define ORV_RC_P1 ORV_RETURN_CODE('P', '1') /* supervisor function not supported */
#define ORV_RC_P2 ORV_RETURN_CODE('P', '2') /* timer answer or arming not possible */
#define ORV_RC_P4 ORV_RETURN_CODE('P', '4') /* notification window missing */
#define ORV_RC_P8 ORV_RETURN_CODE('P', '8') /* registration table full */
#define ORV_RC_P9 ORV_RETURN_CODE('P', '9') /* all reply ids in use */
/* Server code "OC": the reply becomes a new request to the server of the same name. */
#define ORV_RC_OC ORV_RETURN_CODE('O', 'C')

/* Start-up results of SRVINIT32 and the sign-on: plain numbers without the prefix. */
#define ORV_START_NO_SERVER_ENTRY 65u
#define ORV_START_ALREADY_REGISTERED 66u
#define ORV_START_NO_RESOURCES 68u
#define ORV_START_NOT_LOADED 69u

/* Flag bits of orv_flags. */
#define ORV_CPRB_FLAG_PLATFORM_COPY ((uint8_t)0x01)  /* re-issued by a router for a remote requester */
#define ORV_CPRB_FLAG_HAND_OVER ((uint8_t)0x02)      /* "ZN" notice handed to the server */
#define ORV_CPRB_FLAG_REGISTRATION ((uint8_t)0x08)   /* carries orvreg_level and orv_event_id */
#define ORV_CPRB_FLAG_WITHDRAW ((uint8_t)0x10)       /* with 0x08: withdraw instead of set */
#define ORV_CPRB_FLAG_DESTINATION ((uint8_t)0x20)    /* the caller names orvdest_pc_id */
#define ORV_CPRB_FLAG_ACCESS_CONTROL ((uint8_t)0x80) /* built while access control is on */

/* Call states of orvverb_type. */
#define ORV_CALL_STATE_RECEIVE ((uint8_t)0)
#define ORV_CALL_STATE_IN_PROGRESS ((uint8_t)1)
#define ORV_CALL_STATE_COMPLETED ((uint8_t)2)
#define ORV_CALL_STATE_ONE_WAY ((uint8_t)3)

/* Values of orvtimeout (seconds); any other negative value is refused. */
#define ORV_TIMEOUT_DEFAULT ((int16_t)0)
#define ORV_TIMEOUT_FOREVER ((int16_t)-1)
#define ORV_TIMEOUT_NO_WAIT ((int16_t)-2) /* GETRPLY32 only */

/* Largest parameter plus data of a request and of a reply. */
#define ORV_REQUEST_AREAS_LIMIT 57500u
#define ORV_REPLY_AREAS_LIMIT 57606u

/* ---- The request block ------------------------------------------------------------- */

#define ORV_CPRB_LENGTH ((uint16_t)104)
#define ORV_CPRB_LEVEL ((uint16_t)0x1103)
#define ORV_CPRB_SERVER_NAME_LENGTH ((uint16_t)8)

/* The block in the caller's memory: the documented fields in their order, with native
 * pointers for the five addresses. The library writes the 104-byte image of it wherever it
 * leaves the process. Names are blank-padded and not terminated. */
typedef struct CPRB {
  uint16_t orvcprblen;    /* ORV_CPRB_LENGTH */
  uint16_t orvlevel;      /* ORV_CPRB_LEVEL */
  uint32_t orvretcode;    /* platform return code */
  uint8_t orvverb_type;   /* ORV_CALL_STATE_* */
  uint8_t orv_flags;      /* ORV_CPRB_FLAG_* */
  uint16_t orvfunct;      /* function code, ORV_FUNCTION_CODE */
  int16_t orvtimeout;     /* seconds, ORV_TIMEOUT_* */
  uint16_t orvqparml;
  void* orvqparm;         /* request parameter */
  uint16_t orvqdatal;
  void* orvqdata;         /* request data */
  uint16_t orvrparml;
  void* orvrparm;         /* reply parameter area */
  uint16_t orvrdatal;
  void* orvrdata;         /* reply data area */
  char orv_event_id[2];
  uint32_t orvservrc;     /* server return code */
  uint16_t orvrepldplen;  /* reply parameter bytes the server wrote */
  uint16_t orvreplddlen;  /* reply data bytes the server wrote */
  char orvpc_id[2];
  char orvresource_origin[8];
  char orvdest_pc_id[2];
  void* orvelement;       /* the request element that carries the request */
  uint16_t orvseq;
  char orvfirst_pc_origin[2];
  char orvfirst_res_origin[8];
  uint8_t orvfields_meaningful;
  uint8_t orvreg_level;
  uint16_t orvreserved78; /* carried unchanged */
  uint32_t orvload_stamp;
  uint16_t orvpid_origin;
  uint16_t orvpid_dest;
  uint32_t orvreserved88; /* written 0 by the calls */
  uint16_t orvreserved92; /* written 0 with orvreserved88 */
  uint16_t orvservnamlen; /* ORV_CPRB_SERVER_NAME_LENGTH */
  char orvserver[8];
} CPRB;

ORV_STATIC_ASSERT(sizeof(CPRB) == 144, "CPRB size");
ORV_STATIC_ASSERT(offsetof(CPRB, orvretcode) == 4, "CPRB orvretcode");
ORV_STATIC_ASSERT(offsetof(CPRB, orvverb_type) == 8, "CPRB orvverb_type");
ORV_STATIC_ASSERT(offsetof(CPRB, orvfunct) == 10, "CPRB orvfunct");
ORV_STATIC_ASSERT(offsetof(CPRB, orvtimeout) == 12, "CPRB orvtimeout");
ORV_STATIC_ASSERT(offsetof(CPRB, orvqparml) == 14, "CPRB orvqparml");
ORV_STATIC_ASSERT(offsetof(CPRB, orvqparm) == 16, "CPRB orvqparm");
ORV_STATIC_ASSERT(offsetof(CPRB, orvqdatal) == 24, "CPRB orvqdatal");
ORV_STATIC_ASSERT(offsetof(CPRB, orvqdata) == 32, "CPRB orvqdata");
ORV_STATIC_ASSERT(offsetof(CPRB, orvrparml) == 40, "CPRB orvrparml");
ORV_STATIC_ASSERT(offsetof(CPRB, orvrparm) == 48, "CPRB orvrparm");
ORV_STATIC_ASSERT(offsetof(CPRB, orvrdatal) == 56, "CPRB orvrdatal");
ORV_STATIC_ASSERT(offsetof(CPRB, orvrdata) == 64, "CPRB orvrdata");
ORV_STATIC_ASSERT(offsetof(CPRB, orv_event_id) == 72, "CPRB orv_event_id");
ORV_STATIC_ASSERT(offsetof(CPRB, orvservrc) == 76, "CPRB orvservrc");
ORV_STATIC_ASSERT(offsetof(CPRB, orvrepldplen) == 80, "CPRB orvrepldplen");
ORV_STATIC_ASSERT(offsetof(CPRB, orvreplddlen) == 82, "CPRB orvreplddlen");
ORV_STATIC_ASSERT(offsetof(CPRB, orvpc_id) == 84, "CPRB orvpc_id");
ORV_STATIC_ASSERT(offsetof(CPRB, orvresource_origin) == 86, "CPRB orvresource_origin");
ORV_STATIC_ASSERT(offsetof(CPRB, orvdest_pc_id) == 94, "CPRB orvdest_pc_id");
ORV_STATIC_ASSERT(offsetof(CPRB, orvelement) == 96, "CPRB orvelement");
ORV_STATIC_ASSERT(offsetof(CPRB, orvseq) == 104, "CPRB orvseq");
ORV_STATIC_ASSERT(offsetof(CPRB, orvfirst_pc_origin) == 106, "CPRB orvfirst_pc_origin");
ORV_STATIC_ASSERT(offsetof(CPRB, orvfirst_res_origin) == 108, "CPRB orvfirst_res_origin");
ORV_STATIC_ASSERT(offsetof(CPRB, orvfields_meaningful) == 116, "CPRB orvfields_meaningful");
ORV_STATIC_ASSERT(offsetof(CPRB, orvreg_level) == 117, "CPRB orvreg_level");
ORV_STATIC_ASSERT(offsetof(CPRB, orvreserved78) == 118, "CPRB orvreserved78");
ORV_STATIC_ASSERT(offsetof(CPRB, orvload_stamp) == 120, "CPRB orvload_stamp");
ORV_STATIC_ASSERT(offsetof(CPRB, orvpid_origin) == 124, "CPRB orvpid_origin");
ORV_STATIC_ASSERT(offsetof(CPRB, orvpid_dest) == 126, "CPRB orvpid_dest");
ORV_STATIC_ASSERT(offsetof(CPRB, orvreserved88) == 128, "CPRB orvreserved88");
ORV_STATIC_ASSERT(offsetof(CPRB, orvreserved92) == 132, "CPRB orvreserved92");
ORV_STATIC_ASSERT(offsetof(CPRB, orvservnamlen) == 134, "CPRB orvservnamlen");
ORV_STATIC_ASSERT(offsetof(CPRB, orvserver) == 136, "CPRB orvserver");

/* ---- The blocks of the send and collect calls -------------------------------------- */

#define ORV_REQUEST_CONTROL_MIN_LENGTH ((uint16_t)4)
#define ORV_REPLY_NOTIFICATION_MIN_LENGTH ((uint16_t)16)
/* Wait mode of GETRPLY32: a time-out ends the wait and keeps the request. */
#define ORV_REPLY_WAIT_KEEP_REQUEST 1u

#pragma pack(push, 1)
typedef struct ReplyNotification {
  uint16_t length;   /* at least 16, all of it readable */
  char replyId[2];   /* 'R', '0' + slot (1 to 64), written by RMTREQ32 */
  uint32_t waitMode; /* ORV_REPLY_WAIT_KEEP_REQUEST or 0 */
  uint32_t window;   /* window to notify when the reply arrives, or 0 */
  uint32_t message;  /* message number posted to that window */
} ReplyNotification;
#pragma pack(pop)
ORV_STATIC_ASSERT(sizeof(ReplyNotification) == 16, "ReplyNotification size");
ORV_STATIC_ASSERT(offsetof(ReplyNotification, replyId) == 2, "ReplyNotification replyId");
ORV_STATIC_ASSERT(offsetof(ReplyNotification, waitMode) == 4, "ReplyNotification waitMode");
ORV_STATIC_ASSERT(offsetof(ReplyNotification, window) == 8, "ReplyNotification window");
ORV_STATIC_ASSERT(offsetof(ReplyNotification, message) == 12, "ReplyNotification message");

/* Optional second argument of RMTREQ32, required by GETRPLY32. */
typedef struct RequestControl {
  uint16_t length;                 /* at least 4, all of it readable */
  uint16_t reserved;
  void* element;                   /* request element of a send in progress, else null */
  ReplyNotification* notification; /* null: RMTREQ32 waits for the reply itself */
} RequestControl;
ORV_STATIC_ASSERT(sizeof(RequestControl) == 24, "RequestControl size");
ORV_STATIC_ASSERT(offsetof(RequestControl, element) == 8, "RequestControl element");
ORV_STATIC_ASSERT(offsetof(RequestControl, notification) == 16, "RequestControl notification");

/* The names record of SRVINIT32: one or more names of 1 to 8 characters separated by ';'
 * and ended by a zero byte. */
typedef struct ServerNames {
  uint32_t length; /* at least 8 */
  const char* names;
} ServerNames;
ORV_STATIC_ASSERT(sizeof(ServerNames) == 16, "ServerNames size");
ORV_STATIC_ASSERT(offsetof(ServerNames, names) == 8, "ServerNames names");

/* An awaited (function code, 8-character name) pair of a wait list; with the name
 * "HUB     " the code names a source of the waiting process itself. */
#pragma pack(push, 1)
typedef struct WaitItem {
  uint16_t code; /* as orvfunct */
  char name[8];
} WaitItem;
#pragma pack(pop)
ORV_STATIC_ASSERT(sizeof(WaitItem) == 10, "WaitItem size");
ORV_STATIC_ASSERT(offsetof(WaitItem, name) == 2, "WaitItem name");

/* The optional second argument of GETREQ32. With listLength 0 the selector says what is
 * taken: ORV_WAIT_SELECT_ANY any element, ORV_WAIT_SELECT_REQUESTS requests only. */
#define ORV_WAIT_SELECT_ANY 0u
#define ORV_WAIT_SELECT_REQUESTS 1u
typedef struct WaitControl {
  uint8_t reserved[8]; /* not read */
  uint16_t listLength; /* bytes of the WaitItem list */
  __extension__ union {
    const WaitItem* list;
    uintptr_t selector;
  };
} WaitControl;
ORV_STATIC_ASSERT(sizeof(WaitControl) == 24, "WaitControl size");
ORV_STATIC_ASSERT(offsetof(WaitControl, listLength) == 8, "WaitControl listLength");
ORV_STATIC_ASSERT(offsetof(WaitControl, list) == 16, "WaitControl list");

/* ---- The calls --------------------------------------------------------------------- */

/* Check types of CHKCPRB, by caller, and their limits. */
#define ORV_CHECK_SEND 1u      /* RMTREQ32: 57,500, the caller's RequestControl or none */
#define ORV_CHECK_REPLY 2u     /* RMTRPLY32: 57,606 */
#define ORV_CHECK_ONE_WAY 3u   /* RMTAREQ32: 57,500 */
#define ORV_CHECK_WAIT_LIST 4u /* the wait-list calls of GETREQ32: 57,606 */
#define ORV_CHECK_COLLECT 5u   /* GETRPLY32: 57,606, RequestControl and notification required */

/* C++ callers may leave out an argument that is not read. */
#ifdef __cplusplus
#define ORV_UNREAD_ARGUMENT = nullptr
#else
#define ORV_UNREAD_ARGUMENT
#endif

ORV_BEGIN_DECLS

/* Sends the request and, unless the control names a ReplyNotification, waits for its
 * reply; control may be null. With a ReplyNotification the call returns at once and the
 * reply is collected with GETRPLY32 under the reply id it writes there. */
ORV_API uint16_t RMTREQ(CPRB* block, RequestControl* control);
ORV_API uint16_t RMTREQSTD(CPRB* block, RequestControl* control);
/* Collects a reply; control and its ReplyNotification are required. */
ORV_API uint16_t GETRPLY(CPRB* block, RequestControl* control);
ORV_API uint16_t GETRPLYSTD(CPRB* block, RequestControl* control);
/* Attaches a server under its names (null: the program's name). first and third are not
 * read; a status other than 0 reports a failed start to the loader and ends the process. */
ORV_API uint16_t SRVINIT(uint32_t first, uint32_t status, uint32_t third, const ServerNames* names);
ORV_API uint16_t SRVINITSTD(uint32_t first, uint32_t status, uint32_t third,
                            const ServerNames* names);
/* Hands the server its next request; wait may be null. Failures go into orvservrc. */
ORV_API uint16_t GETREQ(CPRB* block, WaitControl* wait);
ORV_API uint16_t GETREQSTD(CPRB* block, WaitControl* wait);
/* Returns the server's reply to the requester. */
ORV_API uint16_t RMTRPLY(CPRB* block, void* reserved ORV_UNREAD_ARGUMENT);
ORV_API uint16_t RMTRPLYSTD(CPRB* block, void* reserved ORV_UNREAD_ARGUMENT);
/* One-way: no reply comes back; control is not read. Failures go into orvretcode (call
 * state 3), and for the functions to "HUB     " also into orvservrc. */
ORV_API uint16_t RMTAREQ(CPRB* block, RequestControl* control ORV_UNREAD_ARGUMENT);
ORV_API uint16_t RMTAREQSTD(CPRB* block, RequestControl* control ORV_UNREAD_ARGUMENT);

/* The "32" forms. Inside ORVWINNT these names are the library's workers, which it declares
 * itself; the exported forms run them inside a trap frame. */
#if !defined(ORV_BUILDING_ORVWINNT)
ORV_API uint16_t RMTREQ32(CPRB* block, RequestControl* control);
ORV_API uint16_t GETRPLY32(CPRB* block, RequestControl* control);
ORV_API uint16_t SRVINIT32(uint32_t first, uint32_t status, uint32_t third,
                           const ServerNames* names);
ORV_API uint16_t GETREQ32(CPRB* block, WaitControl* wait);
ORV_API uint16_t RMTRPLY32(CPRB* block, void* reserved ORV_UNREAD_ARGUMENT);
ORV_API uint16_t RMTAREQ32(CPRB* block, RequestControl* control ORV_UNREAD_ARGUMENT);
#endif

/* The block check every request call runs first: 0 when the block passes, else the code of
 * the first failing test ("LB", "L0" or the code of an area that is not readable and
 * writable). limit is the largest parameter plus data; checkType one of ORV_CHECK_*. A
 * block that fails is never written into. */
ORV_API uint32_t CHKCPRB(CPRB* block, RequestControl* control, uint32_t limit, uint32_t checkType);

ORV_END_DECLS

#endif
