// The crash report's hand-written protobuf field encoder and the buffered output file it writes
// through. Both run at crash time: stack buffers only, no allocation, no locks.
#pragma once

#include <cstddef>
#include <cstdint>

// The output file: a 256-byte buffer in front of a descriptor, with a cap on the bytes accepted.
// Once one write has been refused (it would pass the cap) every later write is refused too, so
// the file is always a prefix of what the writer meant to write, never a prefix with holes.
constexpr size_t PMCRASH_ASYNC_FILE_BUFFER_SIZE = 256;

typedef struct BCpmcrash_async_file {
  int fd;
  uint64_t limit_bytes;  // 0: no limit
  uint64_t total_bytes;  // bytes accepted so far
  uint64_t buffer_len;   // bytes waiting in the buffer
  bool refused;          // a write was refused; nothing more is accepted
  uint8_t buffer[PMCRASH_ASYNC_FILE_BUFFER_SIZE];
} BCpmcrash_async_file_t;

void BCpmcrash_async_file_init(BCpmcrash_async_file_t* file, int fd, uint64_t limit_bytes);
bool BCpmcrash_async_file_write(BCpmcrash_async_file_t* file, const void* data, size_t length);
bool BCpmcrash_async_file_flush(BCpmcrash_async_file_t* file);
bool BCpmcrash_async_file_close(BCpmcrash_async_file_t* file);
// Whether `length` more bytes would still be accepted.
bool BCpmcrash_async_file_has_room(const BCpmcrash_async_file_t* file, uint64_t length);
// Refuses every later write (the writer calls this when a whole section does not fit).
void BCpmcrash_async_file_refuse_more(BCpmcrash_async_file_t* file);

// Field types, numbered as the protobuf-c library numbers them.
typedef enum {
  PMCRASH_PROTOBUF_C_TYPE_INT32 = 0,
  PMCRASH_PROTOBUF_C_TYPE_SINT32 = 1,
  PMCRASH_PROTOBUF_C_TYPE_SFIXED32 = 2,
  PMCRASH_PROTOBUF_C_TYPE_INT64 = 3,
  PMCRASH_PROTOBUF_C_TYPE_SINT64 = 4,
  PMCRASH_PROTOBUF_C_TYPE_SFIXED64 = 5,
  PMCRASH_PROTOBUF_C_TYPE_UINT32 = 6,
  PMCRASH_PROTOBUF_C_TYPE_FIXED32 = 7,
  PMCRASH_PROTOBUF_C_TYPE_UINT64 = 8,
  PMCRASH_PROTOBUF_C_TYPE_FIXED64 = 9,
  PMCRASH_PROTOBUF_C_TYPE_FLOAT = 10,
  PMCRASH_PROTOBUF_C_TYPE_DOUBLE = 11,
  PMCRASH_PROTOBUF_C_TYPE_BOOL = 12,
  PMCRASH_PROTOBUF_C_TYPE_ENUM = 13,
  PMCRASH_PROTOBUF_C_TYPE_STRING = 14,
  PMCRASH_PROTOBUF_C_TYPE_BYTES = 15,
  PMCRASH_PROTOBUF_C_TYPE_MESSAGE = 16,
} pmcrash_protobuf_c_type_t;

// The value of a bytes field.
typedef struct pmcrash_protobuf_bytes {
  size_t len;
  const void* data;
} pmcrash_protobuf_bytes_t;

// Encodes one field (tag and value; for a message only the tag and the given 32-bit length) and
// returns its size in bytes. With no file it only computes the size.
size_t BCpmcrash_writer_pack(BCpmcrash_async_file_t* file, uint32_t field_id, pmcrash_protobuf_c_type_t type,
                             const void* value);
// Writes a base-128 varint into out (at least 10 bytes) and returns its length.
size_t pmcrash_writer_pack_varint(uint64_t value, uint8_t* out);
