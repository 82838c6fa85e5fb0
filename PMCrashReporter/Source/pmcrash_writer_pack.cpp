/*
 * Provides the crash writer's buffered output file and its protobuf field encoder. Every write
 * goes through BCpmcrash_async_file_write, which counts the bytes against the cap and stages them
 * in the 256-byte buffer. The buffer goes to the descriptor when the next piece would not fit, and
 * flush or close push out what remains. BCpmcrash_writer_pack builds a field's tag and fixed part
 * in a stack scratch array and writes string or bytes contents straight after. With a null file it
 * only returns the encoded size, which callers can use for message lengths.
 */
#include "PMCrashReporter/Source/pmcrash_writer_pack.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "PMCrashReporter/Source/pmcrash_async.h"

void BCpmcrash_async_file_init(BCpmcrash_async_file_t* file, int fd, uint64_t limit_bytes) {
  file->fd = fd;
  file->limit_bytes = limit_bytes;
  file->total_bytes = 0;
  file->buffer_len = 0;
  file->refused = false;
}

bool BCpmcrash_async_file_has_room(const BCpmcrash_async_file_t* file, uint64_t length) {
  if (file->refused) return false;
  // Zero means no cap. Because refused writes are never counted, total_bytes never exceeds
  // limit_bytes, so the subtraction cannot wrap. For example, with limit 1000 and total 990, 10
  // bytes fit and 11 do not.
  return file->limit_bytes == 0 || length <= file->limit_bytes - file->total_bytes;
}

void BCpmcrash_async_file_refuse_more(BCpmcrash_async_file_t* file) { file->refused = true; }

bool BCpmcrash_async_file_write(BCpmcrash_async_file_t* file, const void* data, size_t length) {
  if (!BCpmcrash_async_file_has_room(file, length)) {
    // Once one write is refused, even a smaller later write fails, so the file never gets a hole.
    file->refused = true;
    return false;
  }
  // Bytes are counted as soon as they are accepted, before anything reaches the descriptor.
  file->total_bytes += length;

  // The buffered bytes go out first, so output order matches call order.
  if (file->buffer_len + length > sizeof(file->buffer)) {
    if (BCpmcrash_async_writen(file->fd, file->buffer, file->buffer_len) < 0) {
      PMCR_LOG("Error occured writing to crash log: %s", strerror(errno));
      return false;
    }
    file->buffer_len = 0;
  }
  // After a flush the buffer is empty. A piece of up to 256 bytes is buffered, and a larger one
  // goes straight to the descriptor. For example, with 200 buffered, a 100-byte write flushes the
  // 200 and buffers the 100, while a 300-byte write flushes and then writes 300 directly.
  if (file->buffer_len + length <= sizeof(file->buffer)) {
    BCpmcrash_async_memcpy(file->buffer + file->buffer_len, data, length);
    file->buffer_len += length;
    return true;
  }
  if (BCpmcrash_async_writen(file->fd, data, length) < 0) {
    PMCR_LOG("Error occured writing to crash log: %s", strerror(errno));
    return false;
  }
  return true;
}

bool BCpmcrash_async_file_flush(BCpmcrash_async_file_t* file) {
  if (file->buffer_len == 0) return true;
  if (BCpmcrash_async_writen(file->fd, file->buffer, file->buffer_len) < 0) {
    PMCR_LOG("Error occured writing to crash log: %s", strerror(errno));
    return false;
  }
  file->buffer_len = 0;
  return true;
}

bool BCpmcrash_async_file_close(BCpmcrash_async_file_t* file) {
  // If the flush fails, close is not called and the descriptor stays open.
  if (!BCpmcrash_async_file_flush(file)) return false;
  if (close(file->fd) != 0) {
    PMCR_LOG("Error closing file: %s", strerror(errno));
    return false;
  }
  return true;
}

// Emits 7 bits per byte, low bits first, setting the top bit on every byte but the last. For
// example, 300 becomes 0xAC 0x02. The do-while makes zero one byte, and a 64-bit value takes at
// most 10 bytes.
size_t pmcrash_writer_pack_varint(uint64_t value, uint8_t* out) {
  size_t length = 0;
  do {
    uint8_t byte = value & 0x7f;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out[length++] = byte;
  } while (value != 0);
  return length;
}

namespace {

// Protobuf wire-type numbers; 3 and 4 are not used here.
enum : uint8_t { kWireVarint = 0, kWireFixed64 = 1, kWireLengthDelimited = 2, kWireFixed32 = 5 };

// Integers, bools and enums fall to the default and are encoded as varints.
uint8_t wire_type(pmcrash_protobuf_c_type_t type) {
  switch (type) {
    case PMCRASH_PROTOBUF_C_TYPE_SFIXED32:
    case PMCRASH_PROTOBUF_C_TYPE_FIXED32:
    case PMCRASH_PROTOBUF_C_TYPE_FLOAT: return kWireFixed32;
    case PMCRASH_PROTOBUF_C_TYPE_SFIXED64:
    case PMCRASH_PROTOBUF_C_TYPE_FIXED64:
    case PMCRASH_PROTOBUF_C_TYPE_DOUBLE: return kWireFixed64;
    case PMCRASH_PROTOBUF_C_TYPE_STRING:
    case PMCRASH_PROTOBUF_C_TYPE_BYTES:
    case PMCRASH_PROTOBUF_C_TYPE_MESSAGE: return kWireLengthDelimited;
    default: return kWireVarint;
  }
}

}  // namespace

size_t BCpmcrash_writer_pack(BCpmcrash_async_file_t* file, uint32_t field_id, pmcrash_protobuf_c_type_t type,
                             const void* value) {
  // The unsigned cast also catches negative values, so any type outside 0..16 aborts.
  if ((unsigned)type > PMCRASH_PROTOBUF_C_TYPE_MESSAGE) {
    PMCR_LOG("Unhandled field type %d", (int)type);
    abort();
  }
  // The tag (at most 5 bytes, since field_id << 3 fits in 35 bits) plus the longest value part (a
  // 10-byte varint) needs 15 bytes, which fits in 24.
  uint8_t scratch[24];
  // The tag is the field number shifted left by 3 and or-ed with the wire type. For example, field
  // 1 as a string is 0x0A.
  size_t length = pmcrash_writer_pack_varint(((uint64_t)field_id << 3) | wire_type(type), scratch);
  const void* tail = nullptr;
  size_t tail_length = 0;

  switch (type) {
    case PMCRASH_PROTOBUF_C_TYPE_INT32: {
      // A negative int32 is its sign extension to 64 bits: always 10 bytes.
      const int32_t v = *(const int32_t*)value;
      length += pmcrash_writer_pack_varint((uint64_t)(int64_t)v, scratch + length);
      break;
    }
    case PMCRASH_PROTOBUF_C_TYPE_SINT32: {
      const int32_t v = *(const int32_t*)value;
      // This is zigzag encoding, so small magnitudes stay short: -1 becomes 1, 1 becomes 2, and -2
      // becomes 3.
      length += pmcrash_writer_pack_varint(((uint32_t)v << 1) ^ (uint32_t)(v >> 31), scratch + length);
      break;
    }
    case PMCRASH_PROTOBUF_C_TYPE_UINT32:
    case PMCRASH_PROTOBUF_C_TYPE_ENUM:
      length += pmcrash_writer_pack_varint(*(const uint32_t*)value, scratch + length);
      break;
    case PMCRASH_PROTOBUF_C_TYPE_INT64:
    case PMCRASH_PROTOBUF_C_TYPE_UINT64:
      length += pmcrash_writer_pack_varint(*(const uint64_t*)value, scratch + length);
      break;
    case PMCRASH_PROTOBUF_C_TYPE_SINT64: {
      const int64_t v = *(const int64_t*)value;
      length += pmcrash_writer_pack_varint(((uint64_t)v << 1) ^ (uint64_t)(v >> 63), scratch + length);
      break;
    }
    case PMCRASH_PROTOBUF_C_TYPE_SFIXED32:
    case PMCRASH_PROTOBUF_C_TYPE_FIXED32:
    case PMCRASH_PROTOBUF_C_TYPE_FLOAT:
      // Fixed-width values are copied in host byte order, unchanged.
      BCpmcrash_async_memcpy(scratch + length, value, 4);
      length += 4;
      break;
    case PMCRASH_PROTOBUF_C_TYPE_SFIXED64:
    case PMCRASH_PROTOBUF_C_TYPE_FIXED64:
    case PMCRASH_PROTOBUF_C_TYPE_DOUBLE:
      BCpmcrash_async_memcpy(scratch + length, value, 8);
      length += 8;
      break;
    // Any nonzero byte is written as 1.
    case PMCRASH_PROTOBUF_C_TYPE_BOOL: scratch[length++] = *(const uint8_t*)value ? 1 : 0; break;
    case PMCRASH_PROTOBUF_C_TYPE_STRING: {
      const char* string = (const char*)value;
      tail_length = 0;
      while (string[tail_length] != '\0') tail_length++;
      tail = string;
      length += pmcrash_writer_pack_varint((uint32_t)tail_length, scratch + length);
      break;
    }
    case PMCRASH_PROTOBUF_C_TYPE_BYTES: {
      const pmcrash_protobuf_bytes_t* bytes = (const pmcrash_protobuf_bytes_t*)value;
      tail = bytes->data;
      tail_length = bytes->len;
      length += pmcrash_writer_pack_varint(tail_length, scratch + length);
      break;
    }
    case PMCRASH_PROTOBUF_C_TYPE_MESSAGE:
      // For a message, `value` points to the 32-bit length of an encoded body. Only the tag and
      // that length are written here; the body is not.
      length += pmcrash_writer_pack_varint(*(const uint32_t*)value, scratch + length);
      break;
  }

  // The write results are not checked, and the returned size does not depend on whether the file
  // accepted the bytes.
  if (file != nullptr) {
    BCpmcrash_async_file_write(file, scratch, length);
    if (tail_length > 0) BCpmcrash_async_file_write(file, tail, tail_length);
  }
  // For example, field 2 as the string "abc" gives tag 0x12 and length 0x03 in scratch, plus 3
  // tail bytes, so it returns 5.
  return length + tail_length;
}
