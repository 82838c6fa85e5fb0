/*
 * Gzip of a whole body in one pass: zlib is set up, fed the entire input with Z_FINISH into a
 * fixed buffer, and the buffer is trimmed to what was written.
 */
#include "Beacon/Internals/Network/BCCompression.h"

#include <zlib.h>

#include "Beacon/Internals/Util/BCLogger.h"

std::optional<std::string> BCCompression::compressData(const std::string& data) {
  if (data.empty()) return std::nullopt;
  z_stream stream{};
  // Window bits 31 are 15 plus 16, which makes zlib write a gzip header and trailer instead of a
  // raw zlib stream.
  int rc = deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) {
    const char* reason = rc == Z_VERSION_ERROR  ? "Version of zlib.h & libz library do not match!"
                         : rc == Z_MEM_ERROR    ? "Not enough memory."
                         : rc == Z_STREAM_ERROR ? "Invalid parameter passed in to function."
                                                : "Unknown error!";
    BCLogError(kBCLogTag, std::string("Compression failed with error: ") + reason);
    return std::nullopt;
  }
  // One buffer sized for the worst case of deflate on this input; it is never grown.
  std::string out(static_cast<std::size_t>(static_cast<double>(data.size()) * 1.01 + 12), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  do {
    // Each pass resumes at total_out, so output accumulates; with no room left deflate stops
    // returning Z_OK and the loop ends.
    stream.next_out = reinterpret_cast<Bytef*>(out.data()) + stream.total_out;
    stream.avail_out = static_cast<uInt>(out.size() - stream.total_out);
    rc = deflate(&stream, Z_FINISH);
  } while (rc == Z_OK);
  if (rc != Z_STREAM_END) {
    const char* reason = rc == Z_STREAM_ERROR ? "Inconsistent stream state."
                         : rc == Z_BUF_ERROR  ? "No progress is possible."
                                              : "Unknown error!";
    BCLogError(kBCLogTag, std::string("Deflate failed with error: ") + reason);
    deflateEnd(&stream);
    return std::nullopt;
  }
  // Drops the unused tail; deflateEnd runs on this path and on the failure path alike.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}
