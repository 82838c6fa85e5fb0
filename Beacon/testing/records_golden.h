#pragma once
// Pinned record archives: a record's archive must equal, byte for byte, the file written when the
// record's stored form was fixed (through the archive's tree and written straight alike), and that
// file must read back into a record with the same JSON.
// The log store keeps every log in this form until it is sent, so a changed byte is a stored log
// that no longer reads back the same.
//
// The JSON a record sends is pinned the same way, as indented text (jsonMatchesFixture).
//
// Adding a record kind: run its test once with KX_WRITE_RECORD_FIXTURES=<folder>; every archive
// the test produces is written there under its fixture's name, to be checked and copied into the
// fixtures folder in a commit of its own. A fixture is never edited afterwards.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Beacon/Internals/Model/BCAbstractLog.h"
#include "Beacon/Internals/Model/BCRecordFields.h"
#include "platform/data/archive.h"

namespace records_golden {

inline platform::Bytes readFixture(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return platform::Bytes(std::istreambuf_iterator<char>(in), {});
}

inline std::string jsonText(const BCSerializableObject& record) {
  return BCWriteJSONText(record.serializeToDictionary(), false).valueOr("<not writable>");
}

// The record's archive against the pinned file, then the file read back against the record's
// JSON and its archive once more. A failure names what differs.
inline ::testing::AssertionResult archiveMatchesFixture(const platform::Archivable& record,
                                                        const std::filesystem::path& fixture) {
  auto bytes = platform::KeyedArchiver::archive(record);
  if (!bytes) return ::testing::AssertionFailure() << record.className() << ": " << bytes.errorMessage();
  if (const char* folder = std::getenv("KX_WRITE_RECORD_FIXTURES")) {
    std::ofstream(std::filesystem::path(folder) / fixture.filename(), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  }
  const platform::Bytes stored = readFixture(fixture);
  if (stored.empty()) return ::testing::AssertionFailure() << "missing fixture " << fixture;
  if (*bytes != stored) {
    return ::testing::AssertionFailure() << "the archive of " << record.className() << " (" << bytes->size()
                                         << " bytes) differs from " << fixture.filename() << " (" << stored.size()
                                         << " bytes)";
  }
  // The writer that skips the archive's tree (the crash-time buffer's) writes the same bytes.
  platform::Bytes direct;
  if (!platform::KeyedArchiver::archiveInto(record, direct) || direct != stored) {
    return ::testing::AssertionFailure() << "the archive of " << record.className() << " written straight ("
                                         << direct.size() << " bytes) differs from " << fixture.filename() << " ("
                                         << stored.size() << " bytes)";
  }
  auto back = platform::KeyedUnarchiver::unarchive(stored);
  if (!back) return ::testing::AssertionFailure() << fixture.filename() << ": " << back.errorMessage();
  if (back.value()->className() != record.className())
    return ::testing::AssertionFailure() << fixture.filename() << " reads back as another class";
  auto again = platform::KeyedArchiver::archive(*back.value());
  if (!again || *again != stored)
    return ::testing::AssertionFailure() << fixture.filename()
                                         << " does not read back whole: archived again, it differs";
  const auto* read = dynamic_cast<const BCSerializableObject*>(back.value().get());
  const auto* serializable = dynamic_cast<const BCSerializableObject*>(&record);
  if (read != nullptr && serializable != nullptr && jsonText(*read) != jsonText(*serializable)) {
    return ::testing::AssertionFailure() << fixture.filename() << " reads back as " << jsonText(*read) << "\n  not as "
                                         << jsonText(*serializable);
  }
  return ::testing::AssertionSuccess();
}

// The record's JSON document, indented, against the pinned text file: every member in its order,
// byte for byte, as it goes on the wire. Written under KX_WRITE_RECORD_FIXTURES like the archives.
inline ::testing::AssertionResult jsonMatchesFixture(const BCJSONObject& json, const std::filesystem::path& fixture) {
  auto text = BCWriteJSONText(json, true);
  if (!text) return ::testing::AssertionFailure() << fixture.filename() << ": " << text.errorMessage();
  const std::string document = *text + "\n";
  if (const char* folder = std::getenv("KX_WRITE_RECORD_FIXTURES"))
    std::ofstream(std::filesystem::path(folder) / fixture.filename(), std::ios::binary) << document;
  const platform::Bytes stored = readFixture(fixture);
  if (stored.empty()) return ::testing::AssertionFailure() << "missing fixture " << fixture;
  if (std::string(stored.begin(), stored.end()) != document)
    return ::testing::AssertionFailure() << "the JSON differs from " << fixture.filename() << ":\n" << document;
  return ::testing::AssertionSuccess();
}

// The archive a record would have if its class's description left out one field: the base's
// entries as they are, then every field of `fields` but the one at `leftOut`.
template <typename Record>
class RecordWithFieldLeftOut : public platform::Archivable {
 public:
  using Base = void (*)(const Record&, platform::KeyedArchiver&);
  RecordWithFieldLeftOut(const Record& record, Base base, BCFields<Record> fields, std::size_t leftOut)
      : record_(record), base_(base), fields_(fields), leftOut_(leftOut) {}

  std::string className() const override { return record_.className(); }
  void encode(platform::KeyedArchiver& out) const override {
    base_(record_, out);
    for (std::size_t i = 0; i < fields_.size(); ++i)
      if (i != leftOut_ && fields_[i].encode != nullptr) fields_[i].encode(record_, fields_[i].key, out);
  }
  void decode(platform::KeyedUnarchiver&) override {}

 private:
  const Record& record_;
  Base base_;
  BCFields<Record> fields_;
  std::size_t leftOut_;
};

// The keys of `fields` whose absence from the description the pinned file would not notice: each
// stored field is left out in turn and the archive compared with the file. Empty when the file and
// the sample record cover every stored field.
template <typename Record>
std::vector<std::string> fieldsTheFixtureMisses(const Record& record,
                                                typename RecordWithFieldLeftOut<Record>::Base base,
                                                BCFields<Record> fields, const std::filesystem::path& fixture) {
  std::vector<std::string> missed;
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].encode != nullptr &&
        archiveMatchesFixture(RecordWithFieldLeftOut<Record>(record, base, fields, i), fixture))
      missed.push_back(fields[i].key);
  return missed;
}

// The record's JSON with the field at `leftOut` missing from its description.
template <typename Record>
BCJSONObject jsonWithFieldLeftOut(const Record& record, BCJSONObject base, BCFields<Record> fields,
                                  std::size_t leftOut) {
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (i != leftOut && fields[i].writeJSON != nullptr) fields[i].writeJSON(record, fields[i].key, base);
  return base;
}

}  // namespace records_golden

namespace records_golden {

// The keys of `fields` whose absence from the description the pinned document would not notice:
// each sent field is left out in turn and the JSON, built on `base`, compared with `document`.
template <typename Record>
std::vector<std::string> sentFieldsTheDocumentMisses(const Record& record, const BCJSONObject& base,
                                                     BCFields<Record> fields, const BCJSONObject& document) {
  std::vector<std::string> missed;
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].writeJSON != nullptr && jsonWithFieldLeftOut(record, base, fields, i) == document)
      missed.push_back(fields[i].key);
  return missed;
}

}  // namespace records_golden
