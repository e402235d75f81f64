// acctdesk: the customer accounts of the view "ACCNUM  " on "RECSRV01", listed, added and
// deleted, each change in a unit of work.
#pragma once
#include <cstddef>
#include <cstdint>

#include "samples/skeleton/sample.h"

#pragma pack(push, 1)
struct CustomerRecord {
  char accountNumber[8];
  char name[25];
  char address[55];
  char email[55];
  double balance;  // IEEE, little-endian
};
#pragma pack(pop)
static_assert(sizeof(CustomerRecord) == 151);
static_assert(offsetof(CustomerRecord, name) == 8);
static_assert(offsetof(CustomerRecord, address) == 33);
static_assert(offsetof(CustomerRecord, email) == 88);
static_assert(offsetof(CustomerRecord, balance) == 143);

constexpr const char* CUSTOMER_VIEW = "ACCNUM  ";

enum AcctdeskControl {
  ACCT_ADD = 1000,
  ACCT_DELETE = 1001,
  ACCT_CLEAR = 1002,
  ACCT_NUMBER = 1003,
  ACCT_NAME = 1005,
  ACCT_ADDRESS = 1006,
  ACCT_EMAIL = 1007,
  ACCT_LIST = 1016,
  ACCT_REFRESH = 1017,
};

const SampleProgram& acctdeskProgram();
