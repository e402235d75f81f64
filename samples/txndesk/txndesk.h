// txndesk: deposits and withdrawals against the accounts of acctdesk on "RECSRV01": the
// customer record is held, its balance changed and replaced, a transaction record inserted
// into "TRANSACC", and the unit backed out when either change fails.
#pragma once
#include <cstddef>

#include "samples/skeleton/sample.h"

#pragma pack(push, 1)
struct TransactionRecord {
  char accountNumber[8];
  char type;  // 'D' deposit, 'W' withdrawal
  char description[75];
  double amount;  // IEEE, little-endian
};
#pragma pack(pop)
static_assert(sizeof(TransactionRecord) == 92);
static_assert(offsetof(TransactionRecord, type) == 8);
static_assert(offsetof(TransactionRecord, description) == 9);
static_assert(offsetof(TransactionRecord, amount) == 84);

constexpr const char* TRANSACTION_VIEW = "TRANSACC";

enum TxndeskControl {
  TXN_WITHDRAWAL = 1000,
  TXN_DEPOSIT = 1001,
  TXN_NUMBER = 1002,
  TXN_DESCRIPTION = 1003,
  TXN_AMOUNT = 1004,
  TXN_ADD = 1005,
  TXN_LIST = 1007,
};

const SampleProgram& txndeskProgram();
