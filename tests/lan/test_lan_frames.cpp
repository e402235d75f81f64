// The communication server's checks of what another workstation sends: frame headers,
// the block and areas of a body, the wire form of a message's block, and the link file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tools/lan/lan_auth.h"
#include "tools/lan/lan_config.h"
#include "tools/lan/lan_frames.h"

namespace {

// Checks, without a running LAN, the functions that judge what arrives from another workstation
// and the ones that prepare what is sent. Helpers build a sound request or reply body as a block
// followed by its areas; the tests then spoil one thing at a time through imageIn and setImage and
// expect the matching FrameCheck. The frames are judged as workstation "02", with "01" as the
// usual sender. Further tests cover the change from shared addresses to offsets, the MAC of each
// frame and the link file's bytes. Both ids are two characters without a terminator, so they are
// copied and compared by length.
const char LOCAL[2] = {'0', '2'};
const char PEER[2] = {'0', '1'};

// A request body: block, parameter, data, areas at their offsets.
std::vector<uint8_t> requestBody(uint16_t parameter, uint16_t data) {
  std::vector<uint8_t> body(CPRB_LENGTH + parameter + data, 0x5A);
  CprbImage image{};
  image.orvcprblen = CPRB_LENGTH;
  image.orvlevel = CPRB_LEVEL;
  image.orvservnamlen = CPRB_SERVER_NAME_LENGTH;
  image.orvqparml = parameter;
  image.orvqdatal = data;
  // Offsets count from the start of the block, and an empty area has offset 0. With CPRB_LENGTH
  // 104, requestBody(12, 300) puts the parameter at 104 and the data at 116, in a body of 416
  // bytes.
  image.orvqparm = parameter ? CPRB_LENGTH : 0;
  image.orvqdata = data ? CPRB_LENGTH + parameter : 0;
  // The reply lengths only say how much room the requester has; no bytes in the body belong to
  // them.
  image.orvrparml = 10;
  image.orvrdatal = 200;
  memcpy(image.orvpc_id, PEER, 2);  // a request speaks for its sender's workstation
  memcpy(body.data(), &image, sizeof image);
  return body;
}

// A reply body: block, the reply parameter buffer, the replied data.
std::vector<uint8_t> replyBody(uint16_t buffer, uint16_t replied, uint16_t data) {
  // The whole parameter buffer travels, not just its replied part, so the data starts behind the
  // buffer: replyBody(20, 6, 500) has its data at 124 and ends at 624.
  std::vector<uint8_t> body(CPRB_LENGTH + buffer + data, 0x33);
  CprbImage image{};
  image.orvcprblen = CPRB_LENGTH;
  image.orvservnamlen = CPRB_SERVER_NAME_LENGTH;
  image.orvrparml = buffer;
  image.orvrepldplen = replied;
  image.orvrparm = replied ? CPRB_LENGTH : 0;
  image.orvrdatal = data;
  image.orvreplddlen = data;
  image.orvrdata = data ? CPRB_LENGTH + buffer : 0;
  memcpy(body.data(), &image, sizeof image);
  return body;
}

// Copies the block out instead of pointing into the vector, so alignment does not matter. The body
// must hold at least one whole block.
CprbImage imageIn(const std::vector<uint8_t>& body) {
  CprbImage image;
  memcpy(&image, body.data(), sizeof image);
  return image;
}

void setImage(std::vector<uint8_t>* body, const CprbImage& image) {
  memcpy(body->data(), &image, sizeof image);
}

// Runs the header check first and the body check only if that passes, so a result may come from
// either. The header takes its length from the body's real size, which leaves length mismatches to
// LengthMustMatchTheHeader.
FrameCheck checkSd(uint8_t kind, const std::vector<uint8_t>& body) {
  FrameHeader header = frameHeader(FRAME_SD, kind, PEER, LOCAL, uint32_t(body.size()));
  FrameCheck check = checkFrameHeader(header, LOCAL);
  return check != FRAME_OK ? check : checkFrameBody(header, body.data(), uint32_t(body.size()));
}

// One way to damage a sound block and the answer it must bring. The lambdas capture nothing, which
// lets them convert to the plain function pointer.
struct Spoil {
  const char* what;
  void (*apply)(CprbImage*);
  FrameCheck expected;
};

TEST(FrameHeaders, EachFaultIsNamed) {
  struct Case {
    const char* what;
    FrameHeader header;
    FrameCheck expected;
  };
  // frameHeader fills in a good magic and reserved word, so these two faults have to be put in
  // afterwards.
  FrameHeader badMagic = frameHeader(FRAME_SD, 1, PEER, LOCAL, 200);
  badMagic.magic[1] = 'X';
  FrameHeader reserved = frameHeader(FRAME_SD, 1, PEER, LOCAL, 200);
  reserved.reserved = 1;
  FrameHeader badFrom = frameHeader(FRAME_SD, 1, "a1", LOCAL, 200);
  // The lengths sit on both sides of each bound: 103 is one byte short of a block,
  // FRAME_BODY_LIMIT itself passes and one more does not. Handshake frames and notices have one
  // exact size each. A malformed sender id counts as a bad magic, while a well-formed id of
  // another receiver is reported as not for us.
  const Case cases[] = {
      {"request", frameHeader(FRAME_SD, FORWARD_REQUEST, PEER, LOCAL, 200), FRAME_OK},
      {"hello", frameHeader(FRAME_HELLO, 0, PEER, LOCAL, HELLO_BODY), FRAME_OK},
      {"challenge", frameHeader(FRAME_CHALLENGE, 0, PEER, LOCAL, CHALLENGE_BODY), FRAME_OK},
      {"proof", frameHeader(FRAME_PROOF, 0, PEER, LOCAL, PROOF_BODY), FRAME_OK},
      {"challenge of another size", frameHeader(FRAME_CHALLENGE, 0, PEER, LOCAL, 32), FRAME_BAD_LENGTH},
      {"proof for another", frameHeader(FRAME_PROOF, 0, PEER, "03", PROOF_BODY), FRAME_NOT_FOR_US},
      {"notice", frameHeader(FRAME_BD, 0, PEER, LOCAL, CPRB_LENGTH), FRAME_OK},
      {"largest body", frameHeader(FRAME_SD, 1, PEER, LOCAL, FRAME_BODY_LIMIT), FRAME_OK},
      {"magic", badMagic, FRAME_BAD_MAGIC},
      {"reserved word", reserved, FRAME_BAD_MAGIC},
      {"sender id", badFrom, FRAME_BAD_MAGIC},
      {"type", frameHeader(FrameType(9), 0, PEER, LOCAL, 200), FRAME_BAD_TYPE},
      {"kind", frameHeader(FRAME_SD, 4, PEER, LOCAL, 200), FRAME_BAD_KIND},
      {"hello kind", frameHeader(FRAME_HELLO, 1, PEER, LOCAL, HELLO_BODY), FRAME_BAD_KIND},
      {"hello body", frameHeader(FRAME_HELLO, 0, PEER, LOCAL, 4), FRAME_BAD_LENGTH},
      {"body shorter than a block", frameHeader(FRAME_SD, 1, PEER, LOCAL, 103), FRAME_BAD_LENGTH},
      {"body past the limit", frameHeader(FRAME_SD, 1, PEER, LOCAL, FRAME_BODY_LIMIT + 1),
       FRAME_BAD_LENGTH},
      {"huge body", frameHeader(FRAME_SD, 1, PEER, LOCAL, 0xFFFFFFFF), FRAME_BAD_LENGTH},
      {"notice of another size", frameHeader(FRAME_BD, 0, PEER, LOCAL, 112), FRAME_BAD_LENGTH},
      {"another workstation's", frameHeader(FRAME_SD, 1, PEER, "03", 200), FRAME_NOT_FOR_US},
  };
  for (const Case& c : cases) EXPECT_EQ(checkFrameHeader(c.header, LOCAL), c.expected) << c.what;
}

TEST(FrameBodies, RequestAreasMustLieWhereTheBlockSays) {
  EXPECT_EQ(checkSd(FORWARD_REQUEST, requestBody(0, 0)), FRAME_OK);
  EXPECT_EQ(checkSd(FORWARD_REQUEST, requestBody(12, 30000)), FRAME_OK);
  EXPECT_EQ(checkSd(FORWARD_ONE_WAY, requestBody(8, 57492)), FRAME_OK);
  // Each case changes the sound requestBody(12, 300). The areas must fill the body exactly: data
  // of 301 bytes would end at 417 in a body of 416, and 299 would leave a byte that belongs to
  // nothing.
  const Spoil cases[] = {
      {"block length", [](CprbImage* i) { i->orvcprblen = 96; }, FRAME_BAD_BLOCK},
      {"no name length", [](CprbImage* i) { i->orvservnamlen = 0; }, FRAME_BAD_BLOCK},
      {"name length", [](CprbImage* i) { i->orvservnamlen = 9; }, FRAME_BAD_BLOCK},
      {"data longer than the body", [](CprbImage* i) { i->orvqdatal += 1; }, FRAME_BAD_AREAS},
      {"data shorter than the body", [](CprbImage* i) { i->orvqdatal -= 1; }, FRAME_BAD_AREAS},
      {"parameter offset", [](CprbImage* i) { i->orvqparm = 100; }, FRAME_BAD_AREAS},
      {"data offset", [](CprbImage* i) { i->orvqdata += 1; }, FRAME_BAD_AREAS},
      {"a shared address", [](CprbImage* i) { i->orvqdata = 0x50001000; }, FRAME_BAD_AREAS},
      {"reply areas past the limit",
       [](CprbImage* i) {
         // The largest 16-bit values, together 131070 bytes: no body bytes are involved, but the
         // reply they ask for would be too large.
         i->orvrparml = 0xFFFF;
         i->orvrdatal = 0xFFFF;
       },
       FRAME_BAD_AREAS},
  };
  for (const Spoil& c : cases) {
    std::vector<uint8_t> body = requestBody(12, 300);
    CprbImage image = imageIn(body);
    c.apply(&image);
    setImage(&body, image);
    EXPECT_EQ(checkSd(FORWARD_REQUEST, body), c.expected) << c.what;
  }
  // Request areas beyond what a send accepts, although the body holds them.
  EXPECT_EQ(checkSd(FORWARD_REQUEST, requestBody(100, 57500)), FRAME_BAD_AREAS);
}

TEST(FrameBodies, ReplyAreasMustLieInsideTheBody) {
  EXPECT_EQ(checkSd(FORWARD_REPLY, replyBody(0, 0, 0)), FRAME_OK);
  EXPECT_EQ(checkSd(FORWARD_REPLY, replyBody(20, 6, 50000)), FRAME_OK);
  // The sound reply has its parameter at 104, its data at 124 and its end at 624. A buffer length
  // of 40 would move the data to 144, and a data offset of 104 would lay it over the parameter
  // buffer.
  const Spoil cases[] = {
      {"replied parameter above its buffer", [](CprbImage* i) { i->orvrepldplen = 21; },
       FRAME_BAD_AREAS},
      {"replied data above its buffer", [](CprbImage* i) { i->orvreplddlen = i->orvrdatal + 1; },
       FRAME_BAD_AREAS},
      {"replied data past the body",
       [](CprbImage* i) {
         // Both lengths grow together, so the replied data still fits its stated buffer and only
         // the end of the body is overrun, at 634 instead of 624.
         i->orvrdatal += 10;
         i->orvreplddlen += 10;
       },
       FRAME_BAD_AREAS},
      {"parameter buffer pushes data out", [](CprbImage* i) { i->orvrparml = 40; },
       FRAME_BAD_AREAS},
      {"parameter offset", [](CprbImage* i) { i->orvrparm = 0; }, FRAME_BAD_AREAS},
      {"data offset", [](CprbImage* i) { i->orvrdata = CPRB_LENGTH; }, FRAME_BAD_AREAS},
  };
  for (const Spoil& c : cases) {
    std::vector<uint8_t> body = replyBody(20, 6, 500);
    CprbImage image = imageIn(body);
    c.apply(&image);
    setImage(&body, image);
    EXPECT_EQ(checkSd(FORWARD_REPLY, body), c.expected) << c.what;
  }
}

TEST(FrameBodies, LengthMustMatchTheHeader) {
  std::vector<uint8_t> body = requestBody(0, 40);
  // 144 is the block of 104 bytes plus 40 bytes of data. The second check below hands over 143
  // bytes under the same header.
  FrameHeader header = frameHeader(FRAME_SD, FORWARD_REQUEST, PEER, LOCAL, 144);
  EXPECT_EQ(checkFrameBody(header, body.data(), 144), FRAME_OK);
  EXPECT_EQ(checkFrameBody(header, body.data(), 143), FRAME_BAD_LENGTH);
  std::vector<uint8_t> notice = requestBody(0, 0);
  FrameHeader bd = frameHeader(FRAME_BD, 0, PEER, LOCAL, CPRB_LENGTH);
  EXPECT_EQ(checkFrameBody(bd, notice.data(), CPRB_LENGTH), FRAME_OK);
  CprbImage image = imageIn(notice);
  image.orvcprblen = 0;
  setImage(&notice, image);
  EXPECT_EQ(checkFrameBody(bd, notice.data(), CPRB_LENGTH), FRAME_BAD_BLOCK);
}

// A notice is a block without areas, and names its sender's workstation as every frame but
// a reply does; a reply names the requester's.
TEST(FrameBodies, NoticesHaveNoAreasAndFramesSpeakOnlyForTheirSender) {
  FrameHeader bd = frameHeader(FRAME_BD, 0, PEER, LOCAL, CPRB_LENGTH);
  // The notice is otherwise sound, with PEER as its origin. A stated request length is refused
  // even though its offset stays 0, and so is any origin here other than the sender, be it the
  // receiver itself or a third workstation.
  const Spoil notices[] = {
      {"request parameter", [](CprbImage* i) { i->orvqparml = 0xFFFF; }, FRAME_BAD_AREAS},
      {"request data", [](CprbImage* i) { i->orvqdatal = 0xFFFF; }, FRAME_BAD_AREAS},
      {"this workstation as origin", [](CprbImage* i) { memcpy(i->orvpc_id, LOCAL, 2); },
       FRAME_BAD_ORIGIN},
      {"a third workstation as origin", [](CprbImage* i) { memcpy(i->orvpc_id, "03", 2); },
       FRAME_BAD_ORIGIN},
  };
  for (const Spoil& c : notices) {
    std::vector<uint8_t> notice = requestBody(0, 0);
    CprbImage image = imageIn(notice);
    c.apply(&image);
    setImage(&notice, image);
    EXPECT_EQ(checkFrameBody(bd, notice.data(), CPRB_LENGTH), c.expected) << c.what;
  }
  for (uint8_t kind : {FORWARD_NOTICE, FORWARD_REQUEST, FORWARD_ONE_WAY}) {
    std::vector<uint8_t> body = requestBody(4, 40);
    CprbImage image = imageIn(body);
    memcpy(image.orvpc_id, LOCAL, 2);
    setImage(&body, image);
    EXPECT_EQ(checkSd(kind, body), FRAME_BAD_ORIGIN) << int(kind);
  }
  std::vector<uint8_t> reply = replyBody(20, 6, 500);
  CprbImage image = imageIn(reply);
  // The requester of this reply sits on LOCAL, so the very id that was refused for the three kinds
  // above is right here.
  memcpy(image.orvpc_id, LOCAL, 2);
  setImage(&reply, image);
  EXPECT_EQ(checkSd(FORWARD_REPLY, reply), FRAME_OK);
}

TEST(WireImage, SharedAddressesBecomeOffsetsInsideTheMessage) {
  // Stands for the message's shared address. The reply's parameter at 0x50010068 has to become
  // offset 104 and its data offset 114.
  const uint32_t message = 0x50010000;
  CprbImage reply{};
  reply.orvqparml = 4;
  reply.orvqparm = message + CPRB_LENGTH;
  reply.orvrparml = 10;
  reply.orvrepldplen = 6;
  reply.orvrparm = message + CPRB_LENGTH;
  reply.orvrdatal = 100;
  reply.orvreplddlen = 80;
  reply.orvrdata = message + CPRB_LENGTH + 10;
  CprbImage wire = reply;
  // The message is 194 bytes long: 104 of block, 10 of parameter buffer and 80 of replied data.
  // Only the replied 80 bytes must fit, not the 100 the requester has room for.
  ASSERT_TRUE(wireImage(&wire, message, CPRB_LENGTH + 10 + 80, true));
  EXPECT_EQ(uint32_t(wire.orvrparm), uint32_t(CPRB_LENGTH));
  EXPECT_EQ(uint32_t(wire.orvrdata), uint32_t(CPRB_LENGTH + 10));
  // The request's parameter does not travel back with the reply, so its address is cleared and no
  // shared address leaves the workstation.
  EXPECT_EQ(uint32_t(wire.orvqparm), 0u);
  // Replied data that runs past the message, or an area in front of the message's areas.
  wire = reply;
  EXPECT_FALSE(wireImage(&wire, message, CPRB_LENGTH + 10 + 79, true));
  wire = reply;
  // Offset 8 lies inside the block itself, where no area may start.
  wire.orvrdata = message + 8;
  EXPECT_FALSE(wireImage(&wire, message, 1000, true));
  wire = reply;
  // This address lies below the message. Subtracting the message's address in 32 bits would wrap
  // round to 0xFFFFF000, which must not pass as an offset.
  wire.orvrdata = message - 0x1000;
  EXPECT_FALSE(wireImage(&wire, message, 1000, true));

  // A request laid out for another workstation already has its offsets.
  CprbImage request{};
  request.orvqparml = 2;
  request.orvqparm = CPRB_LENGTH;
  request.orvqdatal = 50;
  request.orvqdata = CPRB_LENGTH + 2;
  request.orvrdatal = 70;
  // The requester's own reply address means nothing on the other workstation, so it must go out as
  // 0.
  request.orvrdata = 0x50020000;
  ASSERT_TRUE(wireImage(&request, message, CPRB_LENGTH + 52, false));
  EXPECT_EQ(uint32_t(request.orvqdata), uint32_t(CPRB_LENGTH + 2));
  EXPECT_EQ(uint32_t(request.orvrdata), 0u);
  // One byte further on, the data no longer follows the parameter directly and would end at 157 in
  // a message of 156 bytes.
  request.orvqdata = CPRB_LENGTH + 3;
  EXPECT_FALSE(wireImage(&request, message, CPRB_LENGTH + 52, false));
}

// The keyed context that a connection keeps must give the MAC of each frame that the other
// end computes afresh, frame after frame, whatever the body, the sender and the number.
TEST(FrameMacs, EachFrameGetsTheMacOfAFreshHmac) {
  const std::string session(32, '\x5C'), other(32, '\x36');
  FrameMacs macs;
  macs.key(session);
  struct Case {
    LinkRole sender;
    uint64_t number;
    uint32_t bodyLength;
  };
  // One FrameMacs serves all the cases in turn, so anything left over from one frame would spoil
  // the next. They alternate the sender, include empty bodies and an odd length, and use one
  // number that does not fit in 32 bits.
  const Case cases[] = {{LINK_CONNECTOR, 0, 0}, {LINK_ACCEPTOR, 1, CPRB_LENGTH},
                        {LINK_CONNECTOR, 2, CPRB_LENGTH + 4096}, {LINK_ACCEPTOR, 0xFFFFFFFFFFULL, 0},
                        {LINK_CONNECTOR, 3, CPRB_LENGTH + 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    std::vector<uint8_t> body(c.bodyLength);
    for (size_t i = 0; i < body.size(); ++i) body[i] = uint8_t(i * 7 + c.number);
    FrameHeader header = frameHeader(FRAME_SD, FORWARD_REQUEST, PEER, LOCAL, c.bodyLength);
    const uint8_t* data = body.empty() ? nullptr : body.data();
    LinkMac keyed = macs.of(c.sender, c.number, header, data);
    EXPECT_EQ(keyed, frameMac(session, c.sender, c.number, header, data));
    // A MAC that ignored the session key would pass the comparison above, but not this one.
    EXPECT_NE(keyed, frameMac(other, c.sender, c.number, header, data));
  }
  // Keyed again, it follows the new session.
  macs.key(other);
  FrameHeader header = frameHeader(FRAME_BD, 0, PEER, LOCAL, 0);
  EXPECT_EQ(macs.of(LINK_ACCEPTOR, 9, header, nullptr), frameMac(other, LINK_ACCEPTOR, 9, header, nullptr));
}

TEST(LinkConfigFile, RoundTripAndRefusals) {
  LinkConfig config;
  config.port = 41001;
  config.peers.push_back(LinkPeer{{'0', '1'}, 41000});
  config.peers.push_back(LinkPeer{{'7', ' '}, 41007});
  std::string bytes = linkConfigImage(config);
  // A header of 12 bytes and 8 for each peer, 28 here. A change to these sizes changes the file
  // that orvcfg writes and LAN reads.
  ASSERT_EQ(bytes.size(), 12u + 2 * 8);
  LinkConfig read;
  ASSERT_TRUE(parseLinkConfig(bytes, &read));
  EXPECT_EQ(read.port, 41001);
  ASSERT_EQ(read.peers.size(), 2u);
  EXPECT_EQ(std::string(read.peers[1].id, 2), "7 ");
  EXPECT_EQ(read.peers[1].port, 41007);

  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string magic = bytes, count = bytes, noPort = bytes;
  magic[0] = 'X';
  count[6] = 3;  // one record more than the file holds
  // Both bytes of the port must be cleared: 41001 is 0xA029, so either byte alone would leave a
  // port other than 0.
  noPort[4] = noPort[5] = 0;
  const Case cases[] = {
      {"empty", ""},
      {"short header", bytes.substr(0, 7)},
      {"magic", magic},
      {"count above the records", count},
      {"trailing bytes", bytes + "xx"},
      {"no port", noPort},
  };
  // Extra bytes are refused as firmly as missing ones, so the count and the file's size must agree
  // exactly. Only the return value is checked; what a refused parse leaves in the config is not.
  for (const Case& c : cases) EXPECT_FALSE(parseLinkConfig(c.bytes, &read)) << c.what;
}

}  // namespace
