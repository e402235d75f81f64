// Serial device control on a fake port (a pty with its lines file) opened as "COM3": bit
// rate and line settings as termios keeps them, the device control record with its flow
// control, modem outputs and time-outs, reads that wait as long as the record says, the
// modem inputs, and every refusal with its code.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "host/serial.h"
#include "portability/files.h"
#include "tests/support/testenv.h"

namespace {

class Serial : public ::testing::Test {
 protected:
  void SetUp() override {
    path = testHomeDir() + "/com3";
    ASSERT_EQ(hostFakePortCreate(path.c_str(), &other), 0u);
    setenv("ORV_COM3", path.c_str(), 1);
    uint32_t action = 0;
    ASSERT_EQ(DosOpen("COM3", &port, &action, 0, 0, 0x01, OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYREADWRITE, nullptr), 0u);
  }
  void TearDown() override {
    DosClose(port);
    close(other);
    unlink(path.c_str());
    unlink((path + ".lines").c_str());
    unsetenv("ORV_COM3");
  }
  uint32_t control(uint32_t function, const void* parameters, uint32_t length) {
    uint32_t inOut = length, dataLength = 0;
    return DosDevIOCtl(port, IOCTL_ASYNC, function, const_cast<void*>(parameters), length, &inOut, nullptr, 0,
                       &dataLength);
  }
  termios settings() {
    termios t{};
    EXPECT_EQ(tcgetattr(int(port), &t), 0);
    return t;
  }
  uint32_t setRecord(uint16_t readTimeout, uint8_t timeoutFlags, uint8_t handshake = 0x01, uint8_t flow = 0x40) {
    SerialControlRecord r{};
    r.writeTimeout = 100;
    r.readTimeout = readTimeout;
    r.handshakeFlags = handshake;
    r.flowReplacementFlags = flow;
    r.timeoutFlags = timeoutFlags;
    r.xonChar = 0x11;
    r.xoffChar = 0x13;
    return control(ASYNC_SETDCBINFO, &r, sizeof r);
  }

  std::string path;
  int other = -1;
  HFILE port = 0;
};

TEST_F(Serial, BitRateAndLineSettings) {
  const uint16_t rate = 19200;
  ASSERT_EQ(control(ASYNC_SETBAUDRATE, &rate, 2), 0u);
  EXPECT_EQ(cfgetospeed(&(const termios&)settings()), speed_t(B19200));
  // termios of a pty keeps the stop bits and the kind of parity; the fake port keeps all.
  struct Case {
    uint8_t line[3];
    uint32_t result;
    tcflag_t set, clear;
  } cases[] = {
      {{8, 0, 0}, 0, 0, CSTOPB},
      {{7, 2, 2}, 0, CSTOPB, PARODD | CMSPAR},
      {{7, 1, 0}, 0, PARODD, CMSPAR | CSTOPB},
      {{8, 3, 0}, 0, PARODD | CMSPAR, CSTOPB},
      {{8, 4, 0}, 0, CMSPAR, PARODD},
      {{5, 0, 1}, 0, CSTOPB, 0},  // one and a half stop bits with five data bits
      {{8, 0, 1}, 87, 0, 0},
      {{5, 0, 2}, 87, 0, 0},
      {{9, 0, 0}, 87, 0, 0},
      {{8, 5, 0}, 87, 0, 0},
      {{8, 0, 3}, 87, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(control(ASYNC_SETLINECTRL, c.line, 3), c.result) << int(c.line[0]) << int(c.line[1]) << int(c.line[2]);
    if (c.result) continue;
    termios t = settings();
    EXPECT_EQ(t.c_cflag & c.set, c.set) << int(c.line[0]) << int(c.line[1]);
    EXPECT_EQ(t.c_cflag & c.clear, 0u) << int(c.line[0]) << int(c.line[1]);
    HostSerialState state;
    ASSERT_EQ(hostSerialGetState(int(port), &state), 0u);
    EXPECT_EQ(state.dataBits, c.line[0]);
    EXPECT_EQ(state.parity, c.line[1]);
    EXPECT_EQ(state.stopBits, c.line[2]);
    EXPECT_EQ(state.bitRate, 19200u);  // each setting keeps the others
    // The control record set afterwards keeps the line settings.
    EXPECT_EQ(setRecord(10, 0x02), 0u) << int(c.line[0]) << int(c.line[1]) << int(c.line[2]);
    ASSERT_EQ(hostSerialGetState(int(port), &state), 0u);
    EXPECT_EQ(state.dataBits, c.line[0]);
    EXPECT_EQ(state.parity, c.line[1]);
    EXPECT_EQ(state.stopBits, c.line[2]);
  }
  const uint16_t odd = 12345;
  EXPECT_EQ(control(ASYNC_SETBAUDRATE, &odd, 2), 87u);
  EXPECT_EQ(cfgetospeed(&(const termios&)settings()), speed_t(B19200));  // a refused rate changed nothing
  EXPECT_EQ(control(ASYNC_SETBAUDRATE, &rate, 1), 87u);
  EXPECT_EQ(control(ASYNC_SETLINECTRL, cases[0].line, 2), 87u);
  EXPECT_EQ(control(ASYNC_SETBAUDRATE, nullptr, 2), 87u);
  uint32_t length = 2;
  EXPECT_EQ(DosDevIOCtl(port, IOCTL_ASYNC, ASYNC_SETBAUDRATE, const_cast<uint16_t*>(&rate), 2, nullptr, nullptr, 0,
                        nullptr), 87u);  // parameters without their length
  EXPECT_EQ(DosDevIOCtl(port, 2, ASYNC_SETBAUDRATE, const_cast<uint16_t*>(&rate), 2, &length, nullptr, 0, nullptr),
            117u);
  EXPECT_EQ(control(0x44, &rate, 2), 1u);
}

TEST_F(Serial, ControlRecordSetsFlowAndModemOutputs) {
  ASSERT_EQ(setRecord(10, 0x02, 0x08 | 0x00, 0x03 | 0x40), 0u);  // CTS flow, DTR off, XON/XOFF, RTS on
  termios t = settings();
  EXPECT_TRUE(t.c_cflag & CRTSCTS);
  EXPECT_TRUE(t.c_iflag & IXON);
  EXPECT_TRUE(t.c_iflag & IXOFF);
  EXPECT_EQ(t.c_cc[VSTART], 0x11);
  EXPECT_EQ(t.c_cc[VSTOP], 0x13);
  uint8_t outputs = 0xFF;
  ASSERT_EQ(hostFakePortOutputs(path.c_str(), &outputs), 0u);
  EXPECT_EQ(outputs, HOST_MODEM_RTS);
  ASSERT_EQ(setRecord(10, 0x02, 0x01, 0x00), 0u);  // DTR on, RTS off, no flow control
  ASSERT_EQ(hostFakePortOutputs(path.c_str(), &outputs), 0u);
  EXPECT_EQ(outputs, HOST_MODEM_DTR);
  t = settings();
  EXPECT_FALSE(t.c_cflag & CRTSCTS);
  EXPECT_FALSE(t.c_iflag & (IXON | IXOFF));
  EXPECT_EQ(setRecord(10, 0x01), 31u);  // no read mode
  EXPECT_EQ(control(ASYNC_SETDCBINFO, "short", 10), 87u);
}

TEST_F(Serial, ReadsWaitAsTheRecordSays) {
  using namespace std::chrono;
  // What the other end writes reaches the port a little later; each check waits for it.
  auto arrived = [&] {
    pollfd p{int(port), POLLIN, 0};
    return poll(&p, 1, 10000) == 1;
  };
  ASSERT_EQ(setRecord(10, 0x02), 0u);  // 100 ms and 5 ms a byte
  char buffer[16];
  uint32_t done = 99;
  auto start = steady_clock::now();
  ASSERT_EQ(DosRead(port, buffer, 4, &done), 0u);
  EXPECT_EQ(done, 0u);
  EXPECT_GE(steady_clock::now() - start, milliseconds(120));

  ASSERT_EQ(write(other, "ab", 2), 2);
  ASSERT_TRUE(arrived());
  ASSERT_EQ(DosRead(port, buffer, 4, &done), 0u);
  EXPECT_EQ(std::string(buffer, done), "ab");  // what came within the time
  ASSERT_EQ(write(other, "wxyz", 4), 4);
  ASSERT_TRUE(arrived());
  ASSERT_EQ(DosRead(port, buffer, 4, &done), 0u);
  EXPECT_EQ(std::string(buffer, done), "wxyz");

  // Reads return at once: with a read time-out of ten minutes a waiting read would hang.
  ASSERT_EQ(setRecord(60000, 0x06), 0u);
  ASSERT_EQ(DosRead(port, buffer, sizeof buffer, &done), 0u);
  EXPECT_EQ(done, 0u);
  ASSERT_EQ(write(other, "xyz", 3), 3);
  ASSERT_TRUE(arrived());
  ASSERT_EQ(DosRead(port, buffer, sizeof buffer, &done), 0u);
  EXPECT_EQ(std::string(buffer, done), "xyz");
  ASSERT_EQ(DosRead(port, buffer, sizeof buffer, &done), 0u);
  EXPECT_EQ(done, 0u);

  ASSERT_EQ(DosWrite(port, "out", 3, &done), 0u);
  EXPECT_EQ(done, 3u);
  char got[8] = {};
  pollfd p{other, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  ASSERT_EQ(read(other, got, sizeof got), 3);
  EXPECT_STREQ(got, "out");
}

TEST_F(Serial, ModemInputs) {
  ASSERT_EQ(hostFakePortSetInputs(path.c_str(), HOST_MODEM_CTS | HOST_MODEM_CARRIER), 0u);
  uint8_t lines = 0;
  uint32_t length = 0, none = 0;
  ASSERT_EQ(DosDevIOCtl(port, IOCTL_ASYNC, ASYNC_GETMODEMINPUT, nullptr, 0, nullptr, &lines, 1, &length), 0u);
  EXPECT_EQ(lines, 0x90);
  EXPECT_EQ(length, 1u);
  ASSERT_EQ(hostFakePortSetInputs(path.c_str(), HOST_MODEM_DSR | HOST_MODEM_RING), 0u);
  ASSERT_EQ(DosDevIOCtl(port, IOCTL_ASYNC, ASYNC_GETMODEMINPUT, nullptr, 0, nullptr, &lines, 1, &length), 0u);
  EXPECT_EQ(lines, 0x60);
  length = 0;
  EXPECT_EQ(DosDevIOCtl(port, IOCTL_ASYNC, ASYNC_GETMODEMINPUT, nullptr, 0, nullptr, &lines, 0, &length), 111u);
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(DosDevIOCtl(port, IOCTL_ASYNC, ASYNC_GETMODEMINPUT, nullptr, 0, nullptr, &lines, 1, nullptr), 87u);
  EXPECT_EQ(DosDevIOCtl(port, IOCTL_ASYNC, ASYNC_GETMODEMINPUT, nullptr, 0, nullptr, nullptr, 1, &none), 87u);
}

// The line errors the other end reported, taken once; the queue counts; the input flush.
TEST_F(Serial, LineErrorsQueueCountsAndTheInputFlush) {
  auto queued = [&](uint32_t function) {
    SerialQueueCount q{0xFFFF, 0};
    uint32_t length = 0;
    EXPECT_EQ(DosDevIOCtl(port, IOCTL_ASYNC, function, nullptr, 0, nullptr, &q, sizeof q, &length), 0u);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(q.size, 32u);
    return q.count;
  };
  auto errors = [&] {
    uint16_t word = 0xFFFF;
    uint32_t length = 0;
    EXPECT_EQ(DosDevIOCtl(port, IOCTL_ASYNC, ASYNC_GETCOMMERROR, nullptr, 0, nullptr, &word, 2, &length), 0u);
    EXPECT_EQ(length, 2u);
    return word;
  };
  EXPECT_EQ(errors(), 0);
  ASSERT_EQ(hostFakePortSetLineErrors(path.c_str(), HOST_LINE_FRAME | HOST_LINE_PARITY), 0u);
  ASSERT_EQ(write(other, "abc", 3), 3);
  for (int i = 0; i < 200 && queued(ASYNC_GETINQUECOUNT) < 3; ++i) usleep(1000);
  EXPECT_EQ(queued(ASYNC_GETINQUECOUNT), 3u);
  EXPECT_EQ(queued(ASYNC_GETOUTQUECOUNT), 0u);
  EXPECT_EQ(errors(), COMM_ERROR_FRAMING | COMM_ERROR_PARITY);
  EXPECT_EQ(errors(), 0) << "taken by the first query";
  uint8_t command = 0;
  uint32_t length = 1, none = 0;
  ASSERT_EQ(DosDevIOCtl(port, IOCTL_GENERAL, DEV_FLUSHINPUT, &command, 1, &length, nullptr, 0, &none), 0u);
  EXPECT_EQ(queued(ASYNC_GETINQUECOUNT), 0u);
  uint16_t word = 0;
  length = 0;
  EXPECT_EQ(DosDevIOCtl(port, IOCTL_ASYNC, ASYNC_GETCOMMERROR, nullptr, 0, nullptr, &word, 1, &length), 111u);
  EXPECT_EQ(length, 2u);
  EXPECT_EQ(DosDevIOCtl(port, IOCTL_GENERAL, 0x02, &command, 1, &length, nullptr, 0, &none), 1u);
}

TEST_F(Serial, PortsOpenOnceAndOnlyPortsTakeControl) {
  HFILE second = 0;
  uint32_t action = 0;
  EXPECT_EQ(DosOpen("com3:", &second, &action, 0, 0, 0x01, OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, nullptr), 5u);
  EXPECT_EQ(DosOpen("\\\\.\\COM3", &second, &action, 0, 0, 0x01, OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, nullptr), 5u);
  ASSERT_EQ(DosClose(port), 0u);
  ASSERT_EQ(DosOpen("\\\\.\\COM3", &port, &action, 0, 0, 0x01, OPEN_ACCESS_READWRITE, nullptr), 0u);
  EXPECT_EQ(DosOpen("COM9", &second, &action, 0, 0, 0x01, OPEN_ACCESS_READWRITE, nullptr) != 0,
            access("/dev/ttyS8", F_OK) != 0);

  // A pty without its lines file has no modem lines to report.
  unlink((path + ".lines").c_str());
  DosClose(port);
  ASSERT_EQ(DosOpen("COM3", &port, &action, 0, 0, 0x01, OPEN_ACCESS_READWRITE, nullptr), 0u);
  uint8_t lines = 0;
  uint32_t length = 0;
  EXPECT_EQ(DosDevIOCtl(port, IOCTL_ASYNC, ASYNC_GETMODEMINPUT, nullptr, 0, nullptr, &lines, 1, &length), 31u);

  // The null device is no port.
  HFILE file = 0;
  ASSERT_EQ(DosOpen("NUL", &file, &action, 0, 0, 0x01, OPEN_ACCESS_READWRITE, nullptr), 0u);
  const uint16_t rate = 9600;
  uint32_t inOut = 2;
  EXPECT_EQ(DosDevIOCtl(file, IOCTL_ASYNC, ASYNC_SETBAUDRATE, const_cast<uint16_t*>(&rate), 2, &inOut, nullptr, 0,
                        nullptr), 6u);
  uint32_t done = 0;
  EXPECT_EQ(DosWrite(file, "x", 1, &done), 0u);
  DosClose(file);
}

}  // namespace
