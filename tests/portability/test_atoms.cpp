// The AtomTable through the segment names that use it: its layout when new, long names,
// case, the free chain and its reuse, a full table, and a holder of the atom mutex killed
// inside a change.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/portability/segtables.h"

namespace {

// Exercises the atom table by allocating, looking up and freeing named shared segments, then
// reading the table's fields directly. allocNamed and atomOf lead from a name to its segment and
// on to its atom, while chainOfAtoms walks the free chain and returns an empty string when chain,
// names and in-use count agree. The last test kills another process while it holds the atom mutex
// and checks that the next allocation mends the chain.
constexpr uint32_t kNamed = PAG_READ | PAG_WRITE | PAG_COMMIT;

// Passing rc hands the result code to the caller, which is how the tests provoke 183 and 8.
// Without rc a failure is reported against the name, but the test runs on.
uint32_t allocNamed(const std::string& name, uint32_t* rc = nullptr) {
  uint32_t address = 0;
  uint32_t result = DosAllocSharedMem(&address, name.c_str(), 100, kNamed);
  if (rc) *rc = result;
  else EXPECT_EQ(result, 0u) << name;
  return address;
}

// Returns 0 both when no segment lies at the address and when the segment has no name; atoms count
// from 1, so 0 is free to mean none.
uint16_t atomOf(uint32_t address) {
  SegmentRecord* r = RegionTables::get().segmentAt(address);
  return r ? static_cast<uint16_t>(r->nameAtom) : 0;
}

AtomTable& atoms() { return *RegionTables::get().atoms; }

// Every free atom below the high-water mark is on the chain, in use exactly when named.
std::string chainOfAtoms() {
  AtomTable& t = atoms();
  std::vector<int> onChain(256, 0);
  int free = 0;
  for (uint16_t a = t.freeHead, guard = 0; a != ATOM_CHAIN_EMPTY; ++guard) {
    // The range check must come before a is used as an index. With a high-water mark of at most
    // 256, it keeps onChain[a] inside its 256 entries.
    if (guard > 255 || a == 0 || a >= t.highWater) return "chain runs wild";
    // The first visit reads 0 and marks the atom, so a loop such as 5, 7, 5 is caught on the
    // second visit to 5.
    if (onChain[a]++) return "atom twice on the chain";
    if (t.names[a][0] != '\0') return "named atom on the chain";
    ++free;
    // In a free atom the value is the number of the next free atom, or the end mark. The marked
    // atom must also be the tail, because deleted atoms are linked on there.
    if (t.values[a] == ATOM_FREE_END) {
      if (t.freeTail != a) return "chain ends before its tail";
      break;
    }
    a = static_cast<uint16_t>(t.values[a]);
  }
  int named = 0;
  for (uint16_t a = 1; a < t.highWater; ++a) {
    if (t.names[a][0] != '\0') ++named;
    else if (!onChain[a]) return "atom " + std::to_string(a) + " lost";
  }
  if (named != t.inUse) return "count of atoms in use is wrong";
  return "";
}

TEST(AtomTable, ANewTableHasItsHighWaterMarksAndEmptyChains) {
  ASSERT_TRUE(RegionTables::get().atoms);
  AtomTable& t = atoms();
  EXPECT_EQ(t.highWater, 1);
  EXPECT_EQ(t.freeHead, ATOM_CHAIN_EMPTY);
  EXPECT_EQ(t.freeTail, ATOM_CHAIN_EMPTY);
  EXPECT_EQ(t.inUse, 0);
  EXPECT_EQ(t.numericHighWater, 257);
  EXPECT_EQ(t.numericFreeHead, ATOM_CHAIN_EMPTY);
  EXPECT_EQ(t.numericFreeTail, ATOM_CHAIN_EMPTY);
}

TEST(AtomTable, ANameOf130CharactersIsStoredAndFoundAsItsFirst127) {
  std::string name = "\\SHAREMEM\\" + std::string(120, 'L');
  ASSERT_EQ(name.size(), 130u);
  // The prefix has 10 characters, so 120 letters make 130, three more than an atom keeps.
  uint32_t a = allocNamed(name);
  uint16_t atom = atomOf(a);
  ASSERT_NE(atom, 0);
  EXPECT_EQ(std::string(atoms().names[atom]), name.substr(0, 127));
  EXPECT_EQ(atoms().values[atom], 0u);
  uint32_t got = 0, rc = 0;
  EXPECT_EQ(DosGetNamedSharedMem(&got, name.c_str(), PAG_READ), 0u);
  EXPECT_EQ(got, a);
  EXPECT_EQ(DosGetNamedSharedMem(&got, name.substr(0, 127).c_str(), PAG_READ), 0u);
  // A name of 126 characters is not found, so the comparison covers the whole stored name and not
  // just a prefix.
  EXPECT_EQ(DosGetNamedSharedMem(&got, name.substr(0, 126).c_str(), PAG_READ), 2u);
  allocNamed(name, &rc);
  EXPECT_EQ(rc, 183u);
  allocNamed(name.substr(0, 127) + "XYZ", &rc);  // the same first 127 characters
  EXPECT_EQ(rc, 183u);
  // One allocation and two successful lookups make three uses of the segment. The name is expected
  // to be gone after the third free.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(DosFreeMem(shared(a)), 0u);
  EXPECT_EQ(atoms().names[atom][0], '\0');
}

TEST(AtomTable, NamesCompareWithCase) {
  uint32_t a = allocNamed("\\SHAREMEM\\Mixed.Orv");
  uint32_t got = 0, rc = 0;
  EXPECT_EQ(DosGetNamedSharedMem(&got, "\\SHAREMEM\\MIXED.ORV", PAG_READ), 2u);
  uint32_t b = allocNamed("\\SHAREMEM\\MIXED.ORV", &rc);  // another name, another segment
  EXPECT_EQ(rc, 0u);
  EXPECT_NE(atomOf(a), atomOf(b));
  EXPECT_EQ(DosFreeMem(shared(a)), 0u);
  EXPECT_EQ(DosFreeMem(shared(b)), 0u);
}

TEST(AtomTable, DeletedAtomsJoinTheChainAtItsTailAndAreReusedFromItsHead) {
  AtomTable& t = atoms();
  uint32_t a = allocNamed("\\SHAREMEM\\A"), b = allocNamed("\\SHAREMEM\\B"), c = allocNamed("\\SHAREMEM\\C");
  uint16_t atomA = atomOf(a), atomB = atomOf(b), atomC = atomOf(c);
  uint16_t highWater = t.highWater;
  EXPECT_EQ(DosFreeMem(shared(b)), 0u);
  EXPECT_EQ(DosFreeMem(shared(a)), 0u);
  // B was freed first, so it is the head and its value links to A, which carries the end mark.
  EXPECT_EQ(t.freeHead, atomB);
  EXPECT_EQ(t.freeTail, atomA);
  EXPECT_EQ(t.values[atomB], atomA);
  EXPECT_EQ(t.values[atomA], ATOM_FREE_END);
  EXPECT_EQ(chainOfAtoms(), "");
  uint32_t d = allocNamed("\\SHAREMEM\\D"), e = allocNamed("\\SHAREMEM\\E");
  EXPECT_EQ(atomOf(d), atomB);
  EXPECT_EQ(atomOf(e), atomA);
  // An unchanged mark shows that D and E took freed atoms before any new number was opened.
  EXPECT_EQ(t.highWater, highWater);
  EXPECT_EQ(t.freeHead, ATOM_CHAIN_EMPTY);
  EXPECT_EQ(t.freeTail, ATOM_CHAIN_EMPTY);
  for (uint32_t s : {c, d, e}) EXPECT_EQ(DosFreeMem(shared(s)), 0u);
  (void)atomC;
  EXPECT_EQ(chainOfAtoms(), "");
}

TEST(AtomTable, A256thNameDoesNotFit) {
  std::vector<uint32_t> segments;
  uint32_t rc = 0;
  for (int i = 0; i < 300; ++i) {
    uint32_t a = allocNamed("\\SHAREMEM\\FILL" + std::to_string(i), &rc);
    // Numbers 1 to 255 are usable, so from an empty table FILL0 to FILL254 fit and FILL255 fails.
    if (rc != 0) break;
    segments.push_back(a);
  }
  EXPECT_EQ(rc, 8u);
  EXPECT_EQ(atoms().inUse, 255);
  EXPECT_EQ(atoms().highWater, 256);
  EXPECT_EQ(DosFreeMem(shared(segments.back())), 0u);
  segments.back() = allocNamed("\\SHAREMEM\\ONE MORE", &rc);
  EXPECT_EQ(rc, 0u);
  for (uint32_t a : segments) EXPECT_EQ(DosFreeMem(shared(a)), 0u);
  EXPECT_EQ(atoms().inUse, 0);
  EXPECT_EQ(chainOfAtoms(), "");
  EXPECT_EQ(chainProblems(), "");
}

TEST(AtomTable, AHolderKilledInsideAChangeLosesNoAtom) {
  uint32_t a = allocNamed("\\SHAREMEM\\GONE");
  EXPECT_EQ(DosFreeMem(shared(a)), 0u);
  uint16_t head = atoms().freeHead;
  ASSERT_NE(head, ATOM_CHAIN_EMPTY);
  std::string file = testRunDir() + "/atomcut.out";
  HostHandle ready = testEvent("segprobe.ready");
  SegProbe holder({"out", file, "lock", ATOM_MUTEX_NAME, "atomcut", "post", "segprobe.ready", "hang"});
  // The wait makes sure that the holder has cut the head off before it is killed.
  ASSERT_EQ(hostWaitObject(ready, -1), 0u);
  EXPECT_EQ(testLines(testReadFile(file)).at(1), "atomcut 0 " + std::to_string(head));
  EXPECT_NE(chainOfAtoms(), "");  // the head is off the chain without a name
  holder.kill();
  uint32_t b = allocNamed("\\SHAREMEM\\AFTER");  // the next holder repairs the chain first
  EXPECT_EQ(chainOfAtoms(), "");
  EXPECT_EQ(DosFreeMem(shared(b)), 0u);
  EXPECT_EQ(chainOfAtoms(), "");
  hostCloseHandle(ready);
}

}  // namespace
