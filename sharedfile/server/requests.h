// The shared-file server's request table: one row per request code with its class, lock
// intent, slot state, statistics class, alias, queue priority and partner flag; the record
// requests' parameter block; and every server return code. Static data, safe from any thread.
#pragma once
#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct FunctionTableEntry {
  uint16_t code;  // first letter in the high byte; 0 in the terminator row
  uint16_t reserved;
  uint32_t workstationBound;  // 1: needs a slot and a parameter of at least 26 bytes
  uint8_t requestClass;       // RequestClass
  uint8_t lockIntent;         // LockIntent; not 0 means the request names a view
  uint8_t minimumSlotState;   // SlotState
  uint8_t statisticsClass;    // StatisticsClass
  uint16_t aliasOf;           // 0, or the code of the row just before
  uint16_t priority;          // higher is more urgent
  uint32_t partnerOnly;       // refused "AD" to all but the cross-system partner in that mode
};
#pragma pack(pop)
static_assert(sizeof(FunctionTableEntry) == 20);
static_assert(offsetof(FunctionTableEntry, workstationBound) == 4);
static_assert(offsetof(FunctionTableEntry, requestClass) == 8);
static_assert(offsetof(FunctionTableEntry, statisticsClass) == 11);
static_assert(offsetof(FunctionTableEntry, aliasOf) == 12);
static_assert(offsetof(FunctionTableEntry, priority) == 14);
static_assert(offsetof(FunctionTableEntry, partnerOnly) == 16);

enum RequestClass : uint8_t {
  CLASS_CONTROL = 0, CLASS_FILE_SET = 1, CLASS_BATCH = 2, CLASS_ONLINE = 3, CLASS_FILE = 4
};
enum LockIntent : uint8_t { INTENT_NONE = 0, INTENT_READ = 1, INTENT_HOLD = 2, INTENT_UPDATE = 3 };
enum SlotState : uint8_t { SLOT_NOT_OPEN = 0, SLOT_OPEN = 1, SLOT_UNIT_ACTIVE = 2 };
enum StatisticsClass : uint8_t {
  STATS_NONE = 0, STATS_BEGIN_UNIT = 1, STATS_INSERT = 2, STATS_DELETE = 3, STATS_REPLACE = 4,
  STATS_BACKOUT = 5, STATS_READ = 6
};

constexpr uint16_t RequestCode(char first, char second) {
  return static_cast<uint16_t>((static_cast<uint8_t>(first) << 8) | static_cast<uint8_t>(second));
}

constexpr uint32_t FUNCTION_TABLE_ROWS = 64;
constexpr uint32_t UNKNOWN_REQUEST_INDEX = 63;  // the terminator row: queued, then refused "AD"
extern const FunctionTableEntry FunctionTable[FUNCTION_TABLE_ROWS];

// The row index of a code; UNKNOWN_REQUEST_INDEX for a code the table lacks.
uint32_t FindRequest(uint16_t code);
// An alias row's index becomes its base row's; any other index is returned as it is.
uint32_t ResolveAlias(uint32_t index);

// Record requests' parameter, echoed in the reply parameter.
#pragma pack(push, 1)
struct FileRequestParameter {
  char keyOperator[2];
  char viewName[8];
  char sessionSelector[2];
  uint8_t notRead[3];
  uint8_t partnerFlag;       // first of a numbered sequence; on the reply, 1: journal written
  uint16_t partnerSequence;
  uint32_t recordNumber;     // requester's byte order
  uint32_t recordNumberMsb;  // reply: the same, most significant byte first
};
struct PartnerRequestParameter {
  FileRequestParameter file;
  uint8_t partnerData[10];   // letters, unit id and sequence of the cross-system partner
};
#pragma pack(pop)
static_assert(sizeof(FileRequestParameter) == 26);
static_assert(offsetof(FileRequestParameter, viewName) == 2);
static_assert(offsetof(FileRequestParameter, sessionSelector) == 10);
static_assert(offsetof(FileRequestParameter, partnerFlag) == 15);
static_assert(offsetof(FileRequestParameter, partnerSequence) == 16);
static_assert(offsetof(FileRequestParameter, recordNumber) == 18);
static_assert(offsetof(FileRequestParameter, recordNumberMsb) == 22);
static_assert(sizeof(PartnerRequestParameter) == 36);

constexpr uint32_t FILE_PARAMETER_SIZE = 26;
constexpr uint32_t PARTNER_PARAMETER_SIZE = 36;

// Server return codes: 0x01000000 plus two letters, first letter in bits 8 to 15.
constexpr uint32_t ServerCode(char first, char second) {
  return 0x01000000u | RequestCode(first, second);
}
constexpr uint32_t JOURNAL_FAILURE_BASE = 0x01005480;  // plus a one-byte code ("OL", "EI")

enum ReplyCode : uint32_t {
  REPLY_OK = 0,
  REPLY_AD = ServerCode('A', 'D'), REPLY_BL = ServerCode('B', 'L'),
  REPLY_CE = ServerCode('C', 'E'), REPLY_CO = ServerCode('C', 'O'),
  REPLY_DA = ServerCode('D', 'A'), REPLY_DB = ServerCode('D', 'B'),
  REPLY_DH = ServerCode('D', 'H'), REPLY_DJ = ServerCode('D', 'J'),
  REPLY_DO = ServerCode('D', 'O'), REPLY_EP = ServerCode('E', 'P'),
  REPLY_FC = ServerCode('F', 'C'), REPLY_FD = ServerCode('F', 'D'),
  REPLY_GB = ServerCode('G', 'B'), REPLY_GE = ServerCode('G', 'E'),
  REPLY_IE = ServerCode('I', 'E'), REPLY_II = ServerCode('I', 'I'),
  REPLY_IT = ServerCode('I', 'T'), REPLY_LI = ServerCode('L', 'I'),
  REPLY_ME = ServerCode('M', 'E'), REPLY_MI = ServerCode('M', 'I'),
  REPLY_NA = ServerCode('N', 'A'), REPLY_NB = ServerCode('N', 'B'),
  REPLY_NC = ServerCode('N', 'C'), REPLY_NO = ServerCode('N', 'O'),
  REPLY_NP = ServerCode('N', 'P'), REPLY_NS = ServerCode('N', 'S'),
  REPLY_NT = ServerCode('N', 'T'), REPLY_OP = ServerCode('O', 'P'),
  REPLY_PI = ServerCode('P', 'I'), REPLY_PZ = ServerCode('P', 'Z'),
  REPLY_RL = ServerCode('R', 'L'), REPLY_SE = ServerCode('S', 'E'),
  REPLY_TL = ServerCode('T', 'L'), REPLY_TO = ServerCode('T', 'O'),
  REPLY_UPLUS = ServerCode('U', '+'), REPLY_XI = ServerCode('X', 'I'),
  REPLY_YA = ServerCode('Y', 'A'), REPLY_YB = ServerCode('Y', 'B'),
  REPLY_YO = ServerCode('Y', 'O'), REPLY_YP = ServerCode('Y', 'P'),
  // The journal's own (its Part).
  REPLY_E1 = ServerCode('E', '1'), REPLY_E2 = ServerCode('E', '2'),
  REPLY_LB = ServerCode('L', 'B'),
};

// The first check of every request once its requester is known: an unknown code is "AD"; a
// workstation-bound request whose parameter is shorter than 26 bytes (36 from the partner)
// is "PZ". 0 when the request may go on to the state checks.
uint32_t CheckRequestShape(uint32_t index, uint32_t parameterLength, bool fromPartner);
