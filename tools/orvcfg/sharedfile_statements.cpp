// Shared-file statements of workstation descriptions (see sharedfile_statements.h).
#include "tools/orvcfg/sharedfile_statements.h"

#include "sharedfile/server/definitions.h"

#include <cctype>
#include <cstdlib>

namespace {

// Turns the split words of one statement at a time into entries of a SharedFileDescription,
// choosing a handler by the first word. The handlers append an entry only after its checks have
// passed, and put the reason for a refusal in *why. Order matters: an index or composite belongs
// to the last file given, and a segment to that file's last index. References from views, and the
// total length of composite keys, can be judged only on the whole, so checkSharedFileDescription
// has to run after the last statement.
bool number(const std::string& text, unsigned long low, unsigned long high, unsigned long* value) {
  // strtoul accepts a sign and would wrap "-1" round to a huge value, so signs are refused first.
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  char* end = nullptr;
  // Base 0 lets the prefix choose the base: "0x20" is 32, and a leading zero means octal, so "010"
  // is 8.
  unsigned long n = std::strtoul(text.c_str(), &end, 0);
  // Leftover characters such as the x in "12x" refuse the word. A number too big for the type
  // comes back as ULONG_MAX and fails any lower upper limit.
  if (*end != '\0' || n < low || n > high) return false;
  *value = n;
  return true;
}

bool name(const std::string& text, std::string* why) {
  if (text.empty() || text.size() > 8) {
    *why = "name not of 1 to 8 characters: " + text;
    return false;
  }
  for (char c : text) {
    // Bytes above 127 are refused whether char is signed or not: as negative values they fall
    // below the blank, as positive ones they lie above '~'.
    if (c <= ' ' || c > '~') {
      *why = "name with a character that is not printable: " + text;
      return false;
    }
  }
  return true;
}

// plain, seq (the .SEQ table), dbcs (double-byte), se1 .. sef (tables 1 to 15).
bool keyType(const std::string& text, uint8_t* type, std::string* why) {
  // seq and dbcs store the characters '1' and '3', not the numbers. The numbered tables become
  // 0xF1 to 0xFF: "sea" gives 0xF0 + 10 = 0xFA. Only lower case is taken here, unlike the suffix
  // of collate.
  if (text == "plain") *type = 0;
  else if (text == "seq") *type = '1';
  else if (text == "dbcs") *type = '3';
  else if (text.size() == 3 && text.compare(0, 2, "se") == 0 &&
           ((text[2] >= '1' && text[2] <= '9') || (text[2] >= 'a' && text[2] <= 'f'))) {
    *type = static_cast<uint8_t>(0xF0 + std::strtoul(text.substr(2).c_str(), nullptr, 16));
  } else {
    *why = "key type is not plain, seq, dbcs or se1 to sef: " + text;
    return false;
  }
  return true;
}

// The limits count the keyword itself. Callers test this first, so that the words they index
// afterwards exist.
bool words(const std::vector<std::string>& w, size_t least, size_t most, const char* form,
           std::string* why) {
  if (w.size() >= least && w.size() <= most) return true;
  *why = std::string("expected \"") + form + "\"";
  return false;
}

// The pointer goes into the files vector and is good only until another file is appended.
SfFile* lastFile(SharedFileDescription* d, std::string* why) {
  if (d->files.empty()) {
    *why = "index before the first file";
    return nullptr;
  }
  return &d->files.back();
}

bool services(const std::vector<std::string>& w, SharedFileDescription* d, std::string* why) {
  if (!words(w, 2, 252, "services SERVER [ID...]", why) || !name(w[1], why)) return false;
  SfServicesSection section{w[1], {}};
  for (size_t i = 2; i < w.size(); ++i) {
    if (w[i].size() < 1 || w[i].size() > 2) {
      *why = "not a workstation id of 1 or 2 characters: " + w[i];
      return false;
    }
    section.stations.push_back(w[i].size() == 1 ? w[i] + " " : w[i]);
  }
  d->services.push_back(section);
  return true;
}

bool file(const std::vector<std::string>& w, SharedFileDescription* d, std::string* why) {
  if (!words(w, 4, 5, "file NAME PATH RECORDLENGTH [SEGMENTLENGTH]", why) || !name(w[1], why)) return false;
  SfFile f;
  f.name = w[1];
  f.path = w[2];
  unsigned long length = 0, segment = 0;
  // 64 is the width of the path field in the database image, where putPadded would silently cut a
  // longer path.
  if (f.path.size() > 64 || f.path.find(' ') != std::string::npos) {
    *why = "path longer than 64 characters or with a blank: " + f.path;
    return false;
  }
  if (!number(w[3], 1, 32767, &length)) {
    *why = "record length is not 1 to 32767: " + w[3];
    return false;
  }
  if (w.size() == 5 && !number(w[4], DBD_MIN_SEGMENT_LENGTH, DBD_MAX_SEGMENT_LENGTH, &segment)) {
    *why = "segment length is not " + std::to_string(DBD_MIN_SEGMENT_LENGTH) + " to " +
           std::to_string(DBD_MAX_SEGMENT_LENGTH) + ": " + w[4];
    return false;
  }
  // Without a fifth word the segment length stays 0, which stands for the record length, so the
  // record length itself must reach the minimum: 43 is refused, 44 taken.
  if (w.size() < 5 && length < 44) {
    *why = "a record length below 44 needs a segment length of at least 44";
    return false;
  }
  // Views refer to files by name, so a second file of the same name could never be reached. The
  // comparison is case-sensitive.
  for (const SfFile& other : d->files) {
    if (other.name == f.name) {
      *why = "file " + f.name + " twice";
      return false;
    }
  }
  f.recordLength = static_cast<uint16_t>(length);
  f.segmentLength = static_cast<uint16_t>(segment);
  d->files.push_back(f);
  return true;
}

// The digit is kept as a character, '0' to '3', and goes into the image as such; a segment's kind
// is kept as a number.
bool indexKind(const std::string& text, char* kind, std::string* why) {
  if (text.size() != 1 || text[0] < '0' || text[0] > '3') {
    *why = "index kind is not 0 to 3: " + text;
    return false;
  }
  *kind = text[0];
  return true;
}

// The name and kind of a further index of the last file (words 1 and 2).
SfIndex* newIndex(const std::vector<std::string>& w, SharedFileDescription* d, std::string* why) {
  SfFile* f = lastFile(d, why);
  if (!f || !name(w[1], why)) return nullptr;
  // The database image has room for 15 index descriptors in a file's record.
  if (f->indexes.size() == 15) {
    *why = "more than 15 indexes for file " + f->name;
    return nullptr;
  }
  SfIndex x;
  x.name = w[1];
  // The kind is checked before the append, so a refused statement leaves no half-made index
  // behind.
  if (!indexKind(w[2], &x.kind, why)) return nullptr;
  f->indexes.push_back(x);
  return &f->indexes.back();
}

bool index(const std::vector<std::string>& w, SharedFileDescription* d, std::string* why) {
  if (!words(w, 5, 6, "index NAME KIND LENGTH OFFSET [KEYTYPE]", why)) return false;
  SfIndex x;
  unsigned long length = 0, offset = 0;
  if (!number(w[3], 1, 255, &length) || !number(w[4], 0, 32766, &offset)) {
    *why = "key length is not 1 to 255 or offset not 0 to 32766";
    return false;
  }
  // The key type goes into a scratch index first, because newIndex appends to the file and nothing
  // may fail after that.
  if (w.size() == 6 && !keyType(w[5], &x.keyType, why)) return false;
  SfIndex* added = newIndex(w, d, why);
  if (!added) return false;
  added->keyLength = static_cast<uint16_t>(length);
  added->keyOffset = static_cast<uint16_t>(offset);
  added->keyType = x.keyType;
  return true;
}

bool composite(const std::vector<std::string>& w, SharedFileDescription* d, std::string* why) {
  if (!words(w, 3, 3, "composite NAME KIND", why)) return false;
  SfIndex* added = newIndex(w, d, why);
  if (!added) return false;
  // A simple index can't be mistaken for this, since its offset is at most 32766.
  added->keyOffset = 0xFFFF;  // marks a composite index until its first segment
  return true;
}

bool segment(const std::vector<std::string>& w, SharedFileDescription* d, std::string* why) {
  if (!words(w, 4, 6, "segment KIND LENGTH OFFSET [KEYTYPE [FILL]]", why)) return false;
  // An index takes segments while it carries the 0xFFFF mark or once it has a segment. A simple
  // index has neither and is refused.
  if (d->files.empty() || d->files.back().indexes.empty() ||
      (d->files.back().indexes.back().keyOffset != 0xFFFF &&
       d->files.back().indexes.back().segments.empty())) {
    *why = "segment outside a composite index";
    return false;
  }
  SfIndex& x = d->files.back().indexes.back();
  // One extension record of the database image holds 34 segments.
  if (x.segments.size() == 34) {
    *why = "more than 34 segments in index " + x.name;
    return false;
  }
  SfSegment s;
  unsigned long kind = 0, length = 0, offset = 0, fill = 0;
  if (!number(w[1], 0, 3, &kind) || !number(w[2], 1, 255, &length) ||
      !number(w[3], 0, 32766, &offset)) {
    *why = "segment needs a kind of 0 to 3, a length of 1 to 255 and an offset of 0 to 32766";
    return false;
  }
  if (w.size() >= 5 && !keyType(w[4], &s.keyType, why)) return false;
  if (w.size() == 6 && !number(w[5], 0, 255, &fill)) {
    *why = "fill byte is not 0 to 255: " + w[5];
    return false;
  }
  s.kind = static_cast<uint8_t>(kind);
  s.length = static_cast<uint16_t>(length);
  s.offset = static_cast<uint16_t>(offset);
  s.fill = static_cast<uint8_t>(fill);
  x.segments.push_back(s);
  // Clears the mark; from here on the non-empty segment list is what shows the index to be
  // composite.
  x.keyOffset = 0;
  return true;
}

bool view(const std::vector<std::string>& w, SharedFileDescription* d, std::string* why) {
  // Only the form of the names is checked here, so a view may come before the file it names.
  if (!words(w, 3, 4, "view NAME FILE [INDEX]", why) || !name(w[1], why) || !name(w[2], why)) return false;
  if (w.size() == 4 && !name(w[3], why)) return false;
  d->views.push_back({w[1], w[2], w.size() == 4 ? w[3] : ""});
  return true;
}

// collate SUFFIX [XX=YY | XX-ZZ=YY | XX=drop ...]: the identity table with these changes
// (hexadecimal bytes; a range maps onto consecutive bytes from YY).
bool collate(const std::vector<std::string>& w, SharedFileDescription* d, std::string* why) {
  if (!words(w, 2, 300, "collate SUFFIX [CHANGES...]", why)) return false;
  SfCollatingTable t;
  const std::string& s = w[1];
  if (s.size() != 1 || !((s[0] >= '1' && s[0] <= '9') || (s[0] >= 'A' && s[0] <= 'F') || s[0] == 'Q')) {
    *why = "collating suffix is not Q or 1 to 9 or A to F: " + s;
    return false;
  }
  t.suffix = s[0];
  for (const SfCollatingTable& other : d->collating) {
    if (other.suffix == t.suffix) {
      *why = "collating table " + s + " twice";
      return false;
    }
  }
  // Changes are applied in order on top of the identity, so a later one wins where two overlap.
  for (int i = 0; i < 256; ++i) t.table[i] = static_cast<uint8_t>(i);
  for (size_t i = 2; i < w.size(); ++i) {
    const std::string& change = w[i];
    size_t equals = change.find('=');
    size_t dash = change.find('-');
    unsigned long from = 0, to = 0, onto = 0;
    std::string left = change.substr(0, equals == std::string::npos ? 0 : equals);
    std::string first = left.substr(0, dash == std::string::npos ? left.size() : dash);
    std::string last = dash == std::string::npos ? first : left.substr(dash + 1);
    std::string right = equals == std::string::npos ? "" : change.substr(equals + 1);
    bool drop = right == "drop";
    // The added "0x" makes the digits hexadecimal without a prefix, and an empty part fails
    // because "0x" alone leaves the x unread. Using from as the lower limit of the second number
    // refuses backward ranges.
    if (equals == std::string::npos || !number("0x" + first, 0, 255, &from) ||
        !number("0x" + last, from, 255, &to) || (!drop && !number("0x" + right, 0, 255, &onto)) ||
        (!drop && onto + (to - from) > 255)) {
      *why = "not a collating change XX=YY, XX-ZZ=YY or XX=drop: " + change;
      return false;
    }
    // "61-7A=41" sends 0x61 to 0x41 and so on up to 0x7A to 0x5A. With drop, each byte of the
    // range becomes 0xFF.
    for (unsigned long b = from; b <= to; ++b) {
      t.table[b] = drop ? 0xFF : static_cast<uint8_t>(onto + (b - from));
    }
  }
  d->collating.push_back(t);
  return true;
}

// journal FILE [INITIAL_KB [GROWTH_KB]]: a fresh "LOG.DAT" or "LOG2.DAT".
bool journal(const std::vector<std::string>& w, SharedFileDescription* d, std::string* why) {
  if (!words(w, 2, 4, "journal LOG.DAT|LOG2.DAT [INITIAL_KB [GROWTH_KB]]", why)) return false;
  SfJournal j;
  j.file = w[1];
  // Folding the case first makes "log.dat" and "LOG.DAT" the same journal in the duplicate test
  // below.
  for (char& c : j.file) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (j.file != "LOG.DAT" && j.file != "LOG2.DAT") {
    *why = "a journal is LOG.DAT or LOG2.DAT: " + w[1];
    return false;
  }
  for (const SfJournal& other : d->journals) {
    if (other.file == j.file) {
      *why = "journal " + j.file + " twice";
      return false;
    }
  }
  unsigned long initial = 200, growth = 16;
  if ((w.size() > 2 && !number(w[2], 2, 16383, &initial)) ||
      (w.size() > 3 && !number(w[3], 1, 16383, &growth))) {
    *why = "journal sizes are 2 to 16383 KB and a growth of 1 to 16383 KB";
    return false;
  }
  // From KB to units of 256 bytes: 200 KB becomes 800. The limit of 16383 KB gives 65532, which
  // still fits 16 bits.
  j.initialSize = static_cast<uint16_t>(initial * 4);
  j.growth = static_cast<uint16_t>(growth * 4);
  d->journals.push_back(j);
  return true;
}

}  // namespace

// The words must not be empty, as the first is read at once. For an unknown keyword *ok and *why
// stay untouched, so the caller must look at the return value first.
bool parseSharedFileStatement(const std::vector<std::string>& w,
                              SharedFileDescription* d, bool* ok, std::string* why) {
  const std::string& keyword = w[0];
  if (keyword == "recsrv") {
    *ok = words(w, 2, 2, "recsrv CONFIGURATION", why) && name(w[1], why);
    if (*ok) {
      // Reached only with a well-formed name; a later recsrv statement replaces an earlier one.
      d->configuration = w[1];
      for (char& c : d->configuration) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  } else if (keyword == "crosssystem") {
    *ok = words(w, 1, 1, "crosssystem", why);
    d->keepCrossSystemIndex = true;
  } else if (keyword == "services") {
    *ok = services(w, d, why);
  } else if (keyword == "file") {
    *ok = file(w, d, why);
  } else if (keyword == "index") {
    *ok = index(w, d, why);
  } else if (keyword == "composite") {
    *ok = composite(w, d, why);
  } else if (keyword == "segment") {
    *ok = segment(w, d, why);
  } else if (keyword == "view") {
    *ok = view(w, d, why);
  } else if (keyword == "collate") {
    *ok = collate(w, d, why);
  } else if (keyword == "journal") {
    *ok = journal(w, d, why);
  } else {
    return false;
  }
  return true;
}

bool checkSharedFileDescription(const SharedFileDescription& d, std::string* why) {
  for (const SfFile& f : d.files) {
    for (const SfIndex& x : f.indexes) {
      // The mark is still there only if no segment statement followed the composite.
      if (x.keyOffset == 0xFFFF && x.segments.empty()) {
        *why = "composite index " + x.name + " without segments";
        return false;
      }
      if (!x.segments.empty()) {
        unsigned total = 0;
        // Segments of kind 1 add nothing to the key length: lengths 10 and 5, the second of kind
        // 1, total 10. A key made only of kind 1 segments totals 0 and is refused.
        for (const SfSegment& s : x.segments) total += s.kind == 1 ? 0 : s.length;
        if (total < 1 || total > 255) {
          *why = "composite key of index " + x.name + " is not 1 to 255 bytes";
          return false;
        }
      }
    }
  }
  for (const SfView& v : d.views) {
    const SfFile* file = nullptr;
    for (const SfFile& f : d.files) {
      if (f.name == v.file && !file) file = &f;
    }
    if (!file) {
      *why = "view " + v.name + " names no file of the description: " + v.file;
      return false;
    }
    // A view without an index is accepted as it is; otherwise the name must match an index of that
    // very file, not of another one.
    bool found = v.index.empty();
    for (const SfIndex& x : file->indexes) found = found || x.name == v.index;
    if (!found) {
      *why = "view " + v.name + " names no index of file " + v.file + ": " + v.index;
      return false;
    }
  }
  return true;
}
