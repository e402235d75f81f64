// Client of the request tests: signs on, carries out each argument as one request and
// prints one line per request, then signs off. Arguments (fields separated by ','):
//   send,SERVER,FUNC,QP,QD,RP,RD,TIMEOUT[,DEST]  a request with QP/QD bytes of parameter
//       and data in a pattern and reply areas of RP/RD bytes; with DEST the destination
//       workstation is named. Prints result, both codes, the replied lengths, whether the
//       reply matches the request's pattern (echo), and the first two reply data bytes.
//   async,SERVER,FUNC,PARAM,RD,MODE,TIMEOUT,COLLECTRD[,TIMEOUT2]  a request sent with a
//       ReplyNotification (wait mode MODE, the u16 PARAM as parameter) collected with
//       GETRPLY32 into COLLECTRD bytes, again with TIMEOUT2 when given.
//   leave,SERVER,FUNC,PARAM  a request sent with a ReplyNotification (wait mode 0, the u16
//       PARAM as parameter) and never collected: the next step or the sign-off follows it.
//   badcontrol  a RequestControl of length 3.
//   shortcontrol  "EC" to ROADECHO with 4 data bytes and a RequestControl of length 4 that
//       is followed by the address of a ReplyNotification: value 1 when a reply id was
//       written into it.
//   copy,SERVER,FUNC,CASE  a request that claims to be a router's platform copy (bit 0x01):
//       badreply  with this workstation as origin and a reply data area that cannot be
//       written; bigreply  from workstation "99" with reply areas of 60,000 bytes each.
//   down,NAME  the one-way notice "**" for resource NAME to the supervisor, from this process.
// Line form: "NAME result=HHHH ret=HHHHHHHH srv=HHHHHHHH rp=N rd=N match=M value=V".
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/requests.h"
#include "tests/programs/fields.h"

namespace {

uint8_t patternAt(size_t i, int which) { return uint8_t(i * 7 + which); }

CPRB blockTo(const std::string& server, const std::string& function) {
  CPRB block{};
  memset(block.orvserver, ' ', 8);
  memcpy(block.orvserver, server.data(), std::min<size_t>(server.size(), 8));
  memset(block.orvresource_origin, ' ', 8);
  block.orvfunct = functionCode(function[0], function[1]);
  return block;
}

void print(const char* name, uint16_t result, const CPRB& block, int match, unsigned value) {
  printf("%s result=%04X ret=%08X srv=%08X rp=%u rd=%u match=%d value=%u\n", name, result,
         block.orvretcode, block.orvservrc, block.orvrepldplen, block.orvreplddlen, match, value);
}

unsigned firstValue(const CPRB& block, const std::vector<uint8_t>& data) {
  uint16_t value = 0;
  if (block.orvreplddlen >= 2) memcpy(&value, data.data(), 2);
  return value;
}

void send(const std::vector<std::string>& f) {
  if (f.size() < 8) return;
  CPRB block = blockTo(f[1], f[2]);
  size_t qp = strtoul(f[3].c_str(), nullptr, 10), qd = strtoul(f[4].c_str(), nullptr, 10);
  size_t rp = strtoul(f[5].c_str(), nullptr, 10), rd = strtoul(f[6].c_str(), nullptr, 10);
  std::vector<uint8_t> parameter(qp + 1), data(qd + 1), replyParameter(rp + 1), replyData(rd + 1);
  for (size_t i = 0; i < qp; ++i) parameter[i] = patternAt(i, 1);
  for (size_t i = 0; i < qd; ++i) data[i] = patternAt(i, 2);
  block.orvqparml = uint16_t(qp);
  block.orvqparm = parameter.data();
  block.orvqdatal = uint16_t(qd);
  block.orvqdata = data.data();
  block.orvrparml = uint16_t(rp);
  block.orvrparm = replyParameter.data();
  block.orvrdatal = uint16_t(rd);
  block.orvrdata = replyData.data();
  block.orvtimeout = int16_t(atoi(f[7].c_str()));
  if (f.size() > 8) {
    block.orv_flags = CPRB_FLAG_DESTINATION;
    memcpy(block.orvdest_pc_id, f[8].data(), std::min<size_t>(f[8].size(), 2));
  }
  uint16_t result = RMTREQ32(&block, nullptr);
  bool match = block.orvrepldplen <= qp && block.orvreplddlen <= qd &&
               memcmp(replyParameter.data(), parameter.data(), block.orvrepldplen) == 0 &&
               memcmp(replyData.data(), data.data(), block.orvreplddlen) == 0;
  print("send", result, block, match ? 1 : 0, firstValue(block, replyData));
}

void async(const std::vector<std::string>& f) {
  if (f.size() < 8) return;
  CPRB block = blockTo(f[1], f[2]);
  uint16_t parameter = uint16_t(strtoul(f[3].c_str(), nullptr, 10));
  size_t rd = strtoul(f[4].c_str(), nullptr, 10);
  std::vector<uint8_t> replyData(rd + 1);
  block.orvqparml = sizeof parameter;
  block.orvqparm = &parameter;
  block.orvrdatal = uint16_t(rd);
  block.orvrdata = replyData.data();
  block.orvtimeout = 30;
  ReplyNotification notice{16, {0, 0}, uint32_t(atoi(f[5].c_str())), 0, 0};
  RequestControl control{12, 0, nullptr, &notice};
  uint16_t result = RMTREQ32(&block, &control);
  print("async-send", result, block, notice.replyId[0] == 'R' ? 1 : 0, 0);
  for (size_t k = 6; k < f.size(); k += (k == 6 ? 2 : 1)) {
    size_t collectRoom = strtoul(f[7].c_str(), nullptr, 10);
    std::vector<uint8_t> collected(collectRoom + 1);
    CPRB collect = blockTo(f[1], f[2]);
    collect.orvrdatal = uint16_t(collectRoom);
    collect.orvrdata = collected.data();
    collect.orvtimeout = int16_t(atoi(f[k].c_str()));
    uint16_t got = GETRPLY32(&collect, &control);
    bool match = true;
    for (size_t i = 0; i < collect.orvreplddlen; ++i) match = match && collected[i] == uint8_t(i);
    print("async-collect", got, collect, match ? 1 : 0, collect.orvfunct == block.orvfunct);
  }
}

void leave(const std::vector<std::string>& f) {
  if (f.size() < 4) return;
  CPRB block = blockTo(f[1], f[2]);
  uint16_t parameter = uint16_t(strtoul(f[3].c_str(), nullptr, 10));
  block.orvqparml = sizeof parameter;
  block.orvqparm = &parameter;
  block.orvtimeout = 30;
  ReplyNotification notice{16, {0, 0}, 0, 0, 0};
  RequestControl control{12, 0, nullptr, &notice};
  print("leave", RMTREQ32(&block, &control), block, notice.replyId[0] == 'R' ? 1 : 0, 0);
}

void down(const std::vector<std::string>& f) {
  if (f.size() < 2) return;
  CPRB block = blockTo("HUB", "**");
  memcpy(block.orvresource_origin, f[1].data(), std::min<size_t>(f[1].size(), 8));
  print("down", RMTAREQ32(&block, nullptr), block, 0, 0);
}

char ownWorkstation[2] = {'0', '0'};

void copy(const std::vector<std::string>& f) {
  if (f.size() < 4) return;
  CPRB block = blockTo(f[1], f[2]);
  std::vector<uint8_t> data(8, 1), replyParameter(60000), replyData(60000);
  block.orv_flags = CPRB_FLAG_PLATFORM_COPY;
  block.orvqdatal = uint16_t(data.size());
  block.orvqdata = data.data();
  block.orvtimeout = 10;
  if (f[3] == "badreply") {
    memcpy(block.orvpc_id, ownWorkstation, 2);
    block.orvrdatal = 16;
    block.orvrdata = reinterpret_cast<void*>(uintptr_t(0x1000));  // never mapped
  } else {
    memcpy(block.orvpc_id, "99", 2);
    block.orvrparml = uint16_t(replyParameter.size());
    block.orvrparm = replyParameter.data();
    block.orvrdatal = uint16_t(replyData.size());
    block.orvrdata = replyData.data();
  }
  print(("copy-" + f[3]).c_str(), RMTREQ32(&block, nullptr), block, 0, 0);
}

void badControl() {
  CPRB block = blockTo("ROADECHO", "EC");
  RequestControl control{3, 0, nullptr, nullptr};
  print("badcontrol", RMTREQ32(&block, &control), block, 0, 0);
}

void shortControl() {
  CPRB block = blockTo("ROADECHO", "EC");
  uint8_t data[4] = {2, 9, 16, 23}, reply[4] = {};
  block.orvqdata = data;
  block.orvqdatal = sizeof data;
  block.orvrdata = reply;
  block.orvrdatal = sizeof reply;
  block.orvtimeout = 10;
  ReplyNotification notice{16, {0, 0}, 0, 0, 0};
  RequestControl control{4, 0, nullptr, &notice};
  uint16_t result = RMTREQ32(&block, &control);
  bool match = block.orvreplddlen == sizeof data && memcmp(reply, data, sizeof data) == 0;
  print("shortcontrol", result, block, match ? 1 : 0, notice.replyId[0] == 'R' ? 1 : 0);
}

uint16_t signOnOff(FunctionCode code) {
  CPRB block = blockTo("HUB", code == FUNCTION_IN ? "IN" : "EJ");
  char level[6];
  if (code == FUNCTION_IN) {
    block.orvrparm = level;
    block.orvrparml = sizeof level;
  }
  uint16_t result = RMTREQ32(&block, nullptr);
  if (code == FUNCTION_IN) memcpy(ownWorkstation, block.orvpc_id, 2);
  // value: 1 when the block names both this process and the supervisor's.
  unsigned named = block.orvpid_origin != 0 && block.orvpid_dest != 0 ? 1 : 0;
  print(code == FUNCTION_IN ? "signon" : "signoff", result, block, 0, named);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (signOnOff(FUNCTION_IN) != 0) return 1;
  for (int i = 1; i < argc; ++i) {
    std::vector<std::string> f = splitFields(argv[i]);
    if (f[0] == "send") send(f);
    else if (f[0] == "async") async(f);
    else if (f[0] == "leave") leave(f);
    else if (f[0] == "badcontrol") badControl();
    else if (f[0] == "shortcontrol") shortControl();
    else if (f[0] == "copy") copy(f);
    else if (f[0] == "down") down(f);
  }
  signOnOff(FUNCTION_EJ);
  return 0;
}
