// The field encoder against the protobuf-c library's packer, and the capped output file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "PMCrashReporter/Source/pmcrash_writer_pack.h"
#include "PMCrashReporter/tests/crash_report_fixture.h"
#include "platform/testing/temp_folder.h"

namespace {

// Bytes the encoder writes for a sequence of fields (through a real file).
class EncodedFile {
 public:
  // Each instance gets its own temporary folder and opens a fresh, truncated file in it; if the
  // open fails, fd_ stays negative and the destructor skips close.
  EncodedFile() : folder_("pmcrash-encoder") {
    path_ = (folder_.path() / "out").string();
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  }
  ~EncodedFile() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }
  // Reads the file again through a second descriptor opened by path, so it returns only bytes that
  // have reached the file, not bytes still waiting in an encoder buffer; the reading offset is
  // separate from fd_'s.
  std::vector<uint8_t> contents() const {
    std::vector<uint8_t> out;
    const int fd = open(path_.c_str(), O_RDONLY);
    uint8_t buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) out.insert(out.end(), buffer, buffer + n);
    close(fd);
    return out;
  }

 private:
  kx_test::TempFolder folder_;
  std::string path_;
  int fd_ = -1;
};

// Sizes the vector with the library's packed-size call before packing, so the buffer holds exactly
// the message's encoding and nothing more.
std::vector<uint8_t> pack_with_protobuf_c(const ProtobufCMessage* message) {
  std::vector<uint8_t> out(protobuf_c_message_get_packed_size(message));
  protobuf_c_message_pack(message, out.data());
  return out;
}

TEST(CrashEncoder, FieldsMatchTheProtobufLibrary) {
  // A symbol (string + uint64), a processor (enum + uint64), a register with a large value, a
  // signal with a 64-bit address and repeated codes.
  struct Case {
    const char* what;
    // Called with a real file to write, and with nullptr to return only the size it would write;
    // both results must equal the library's length.
    std::function<void(BCpmcrash_async_file_t*, size_t*)> encode;
    std::function<std::vector<uint8_t>()> truth;
  };
  const Case cases[] = {
      {"symbol",
       [](BCpmcrash_async_file_t* f, size_t* size) {
         const uint64_t start = 0x7f0012345678;
         *size = BCpmcrash_writer_pack(f, 1, PMCRASH_PROTOBUF_C_TYPE_STRING, "pmcrash_crasher_park");
         *size += BCpmcrash_writer_pack(f, 2, PMCRASH_PROTOBUF_C_TYPE_UINT64, &start);
       },
       [] {
         Pmcrash__CrashReport__Symbol s = PMCRASH__CRASH_REPORT__SYMBOL__INIT;
         s.name = const_cast<char*>("pmcrash_crasher_park");
         s.has_start_address = 1;
         s.start_address = 0x7f0012345678;
         return pack_with_protobuf_c(&s.base);
       }},
      {"processor",
       [](BCpmcrash_async_file_t* f, size_t* size) {
         const uint32_t encoding = 1;
         // The same uint64 values are set on the library's message below, so the two encodings can
         // be compared byte for byte.
         const uint64_t type = 0x1000007, subtype = 0x80000003;
         *size = BCpmcrash_writer_pack(f, 1, PMCRASH_PROTOBUF_C_TYPE_ENUM, &encoding);
         *size += BCpmcrash_writer_pack(f, 2, PMCRASH_PROTOBUF_C_TYPE_UINT64, &type);
         *size += BCpmcrash_writer_pack(f, 3, PMCRASH_PROTOBUF_C_TYPE_UINT64, &subtype);
       },
       [] {
         Pmcrash__CrashReport__Processor p = PMCRASH__CRASH_REPORT__PROCESSOR__INIT;
         p.has_encoding = p.has_type = p.has_subtype = 1;
         p.encoding = PMCRASH__CRASH_REPORT__PROCESSOR__TYPE_ENCODING__TYPE_ENCODING_MACH;
         p.type = 0x1000007;
         p.subtype = 0x80000003;
         return pack_with_protobuf_c(&p.base);
       }},
      {"system info with a negative timestamp and a bool",
       [](BCpmcrash_async_file_t* f, size_t* size) {
         const uint32_t os = 5;
         // A negative int64 is sign-extended and so packs as a ten-byte varint.
         const int64_t timestamp = -1;
         *size = BCpmcrash_writer_pack(f, 1, PMCRASH_PROTOBUF_C_TYPE_ENUM, &os);
         *size += BCpmcrash_writer_pack(f, 2, PMCRASH_PROTOBUF_C_TYPE_STRING, "6.1.0");
         *size += BCpmcrash_writer_pack(f, 4, PMCRASH_PROTOBUF_C_TYPE_INT64, &timestamp);
       },
       [] {
         Pmcrash__CrashReport__SystemInfo s = PMCRASH__CRASH_REPORT__SYSTEM_INFO__INIT;
         s.has_operating_system = 1;
         s.operating_system = PMCRASH__CRASH_REPORT__SYSTEM_INFO__OPERATING_SYSTEM__LINUX;
         s.os_version = const_cast<char*>("6.1.0");
         s.has_timestamp = 1;
         s.timestamp = -1;
         return pack_with_protobuf_c(&s.base);
       }},
      {"mach exception with repeated codes",
       [](BCpmcrash_async_file_t* f, size_t* size) {
         // The two codes are written as two separate entries for field 2, which must equal how the
         // library packs a repeated field with n_codes = 2; UINT64_MAX in the second code takes
         // ten varint bytes.
         const uint64_t type = 1, c0 = 1, c1 = UINT64_MAX;
         *size = BCpmcrash_writer_pack(f, 1, PMCRASH_PROTOBUF_C_TYPE_UINT64, &type);
         *size += BCpmcrash_writer_pack(f, 2, PMCRASH_PROTOBUF_C_TYPE_UINT64, &c0);
         *size += BCpmcrash_writer_pack(f, 2, PMCRASH_PROTOBUF_C_TYPE_UINT64, &c1);
       },
       [] {
         Pmcrash__CrashReport__Signal__MachException m = PMCRASH__CRASH_REPORT__SIGNAL__MACH_EXCEPTION__INIT;
         uint64_t codes[] = {1, UINT64_MAX};
         m.has_type = 1;
         m.type = 1;
         m.n_codes = 2;
         m.codes = codes;
         return pack_with_protobuf_c(&m.base);
       }},
      {"report info with uuid bytes and a bool",
       [](BCpmcrash_async_file_t* f, size_t* size) {
         const uint8_t yes = 1;
         static const uint8_t uuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
         // A length and a pointer: 16 bytes read from uuid.
         const pmcrash_protobuf_bytes_t bytes = {16, uuid};
         *size = BCpmcrash_writer_pack(f, 1, PMCRASH_PROTOBUF_C_TYPE_BOOL, &yes);
         *size += BCpmcrash_writer_pack(f, 2, PMCRASH_PROTOBUF_C_TYPE_BYTES, &bytes);
       },
       [] {
         static uint8_t uuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
         Pmcrash__CrashReport__ReportInfo r = PMCRASH__CRASH_REPORT__REPORT_INFO__INIT;
         r.has_user_requested = r.has_uuid = 1;
         r.user_requested = 1;
         r.uuid = {16, uuid};
         return pack_with_protobuf_c(&r.base);
       }},
  };
  // Every case gets a new file, so the comparison sees only that case's bytes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EncodedFile out;
    BCpmcrash_async_file_t file;
    // A limit of 0: the buffering test below writes 600 bytes under it, so 0 sets no cap.
    BCpmcrash_async_file_init(&file, out.fd(), 0);
    size_t written = 0, sized = 0;
    c.encode(&file, &written);
    c.encode(nullptr, &sized);
    // The flush comes before contents() because small fields stay in the buffer until then.
    ASSERT_TRUE(BCpmcrash_async_file_flush(&file));
    const std::vector<uint8_t> truth = c.truth();
    EXPECT_EQ(out.contents(), truth);
    EXPECT_EQ(written, truth.size());
    EXPECT_EQ(sized, truth.size());
  }
}

TEST(CrashEncoder, ValueAndTagSizes) {
  const int32_t minus_one = -1;
  const uint64_t top_bit = 1ull << 63;
  const uint32_t small = 1;
  // An int32 of -1 is sign-extended to 64 bits: a one-byte tag plus a ten-byte varint.
  EXPECT_EQ(BCpmcrash_writer_pack(nullptr, 1, PMCRASH_PROTOBUF_C_TYPE_INT32, &minus_one), 1u + 10u);
  EXPECT_EQ(BCpmcrash_writer_pack(nullptr, 1, PMCRASH_PROTOBUF_C_TYPE_UINT64, &top_bit), 1u + 10u);
  // Field 16's tag is (16 << 3) | 0 = 128, which needs a second varint byte; field 15 gives 120,
  // one byte.
  EXPECT_EQ(BCpmcrash_writer_pack(nullptr, 16, PMCRASH_PROTOBUF_C_TYPE_UINT32, &small), 2u + 1u);
  EXPECT_EQ(BCpmcrash_writer_pack(nullptr, 15, PMCRASH_PROTOBUF_C_TYPE_UINT32, &small), 1u + 1u);
  EXPECT_EQ(BCpmcrash_writer_pack(nullptr, 3, PMCRASH_PROTOBUF_C_TYPE_STRING, "abc"), 1u + 1u + 3u);
  const std::string long_text(200, 'x');
  // A length of 200 is at least 128, so the length prefix takes two bytes: 1 + 2 + 200.
  EXPECT_EQ(BCpmcrash_writer_pack(nullptr, 3, PMCRASH_PROTOBUF_C_TYPE_STRING, long_text.c_str()), 1u + 2u + 200u);
  const int32_t negative = -2;
  uint8_t varint[10];
  EXPECT_EQ(pmcrash_writer_pack_varint(127, varint), 1u);
  EXPECT_EQ(pmcrash_writer_pack_varint(128, varint), 2u);
  // 64 bits in 7-bit groups need 10 bytes.
  EXPECT_EQ(pmcrash_writer_pack_varint(UINT64_MAX, varint), 10u);
  // Zig-zag: -2 maps to 3, one byte.
  EXPECT_EQ(BCpmcrash_writer_pack(nullptr, 1, PMCRASH_PROTOBUF_C_TYPE_SINT32, &negative), 2u);
  const double d = 1.5;
  const float fl = 1.5f;
  // Fixed-width values: one tag byte plus 8 bytes for a double, or 4 for a float.
  EXPECT_EQ(BCpmcrash_writer_pack(nullptr, 1, PMCRASH_PROTOBUF_C_TYPE_DOUBLE, &d), 9u);
  EXPECT_EQ(BCpmcrash_writer_pack(nullptr, 1, PMCRASH_PROTOBUF_C_TYPE_FLOAT, &fl), 5u);
}

TEST(CrashEncoder, UnknownFieldTypeEndsTheProcess) {
  const uint32_t value = 0;
  // 17 is a type value the encoder has no case for; it must end the process with this message
  // instead of writing anything.
  EXPECT_DEATH(BCpmcrash_writer_pack(nullptr, 1, (pmcrash_protobuf_c_type_t)17, &value), "Unhandled field type 17");
}

TEST(CrashOutputFile, OnceAWriteIsRefusedEverythingAfterIsRefused) {
  // A shorter write after a refused one used to be accepted, leaving a hole in the report.
  EncodedFile out;
  BCpmcrash_async_file_t file;
  // The third argument caps the whole file at 20 bytes.
  BCpmcrash_async_file_init(&file, out.fd(), 20);
  const uint8_t bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  EXPECT_TRUE(BCpmcrash_async_file_write(&file, bytes, 8));
  // 8 + 16 = 24 is over the cap of 20, so this write is refused.
  EXPECT_FALSE(BCpmcrash_async_file_write(&file, bytes, 16));
  // 8 + 4 = 12 would fit, but after a refusal every later write is refused too.
  EXPECT_FALSE(BCpmcrash_async_file_write(&file, bytes, 4));
  EXPECT_TRUE(BCpmcrash_async_file_flush(&file));
  EXPECT_EQ(out.contents(), std::vector<uint8_t>(bytes, bytes + 8));
  // total_bytes counts only the accepted 8 bytes.
  EXPECT_EQ(file.total_bytes, 8u);
}

TEST(CrashOutputFile, BuffersSmallWritesAndPassesLargeOnesStraightThrough) {
  EncodedFile out;
  BCpmcrash_async_file_t file;
  BCpmcrash_async_file_init(&file, out.fd(), 0);
  std::vector<uint8_t> big(300, 0xAB);
  // Larger than the buffer, so this goes to the descriptor at once with nothing buffered.
  EXPECT_TRUE(BCpmcrash_async_file_write(&file, big.data(), big.size()));
  EXPECT_EQ(out.contents().size(), 300u);  // straight to the descriptor

  std::vector<uint8_t> hundred(100, 1), two_hundred(200, 2);
  EXPECT_TRUE(BCpmcrash_async_file_write(&file, hundred.data(), hundred.size()));
  EXPECT_EQ(out.contents().size(), 300u);  // waiting in the buffer
  // 100 + 200 no longer fit together, so the buffered 100 are written first and the 200 take their
  // place; together with the 300 above, the expected sizes make the buffer at least 200 bytes and
  // under 300.
  EXPECT_TRUE(BCpmcrash_async_file_write(&file, two_hundred.data(), two_hundred.size()));
  EXPECT_EQ(out.contents().size(), 400u);  // the waiting 100 went first, the 200 wait
  EXPECT_TRUE(BCpmcrash_async_file_flush(&file));
  EXPECT_EQ(out.contents().size(), 600u);
}

TEST(CrashOutputFile, FlushOfAnEmptyBufferMakesNoCall) {
  BCpmcrash_async_file_t file;
  BCpmcrash_async_file_init(&file, -1, 0);  // any system call on -1 would fail
  // Nothing is buffered, so the flush succeeds without touching the invalid descriptor.
  EXPECT_TRUE(BCpmcrash_async_file_flush(&file));
}

TEST(CrashOutputFile, WriteFailuresAreReported) {
  BCpmcrash_async_file_t file;
  BCpmcrash_async_file_init(&file, -1, 0);
  std::vector<uint8_t> big(300, 1);
  // A large write goes straight to descriptor -1 and fails at once.
  EXPECT_FALSE(BCpmcrash_async_file_write(&file, big.data(), big.size()));
  const uint8_t byte = 1;
  // One byte only lands in the buffer, so the bad descriptor isn't seen yet; the failure appears
  // at the flush, and close reports it too.
  EXPECT_TRUE(BCpmcrash_async_file_write(&file, &byte, 1));
  EXPECT_FALSE(BCpmcrash_async_file_flush(&file));
  EXPECT_FALSE(BCpmcrash_async_file_close(&file));
}

TEST(CrashOutputFile, AFullDiskIsReportedAsAFailedWrite) {
  const int fd = open("/dev/full", O_WRONLY);
  if (fd < 0) GTEST_SKIP() << "not possible here: /dev/full is missing";
  BCpmcrash_async_file_t file;
  BCpmcrash_async_file_init(&file, fd, 0);
  const uint8_t byte = 1;
  // The byte is buffered, so the write succeeds; /dev/full refuses the write only when the flush
  // reaches it.
  EXPECT_TRUE(BCpmcrash_async_file_write(&file, &byte, 1));
  EXPECT_FALSE(BCpmcrash_async_file_flush(&file));
  close(fd);
}

}  // namespace
