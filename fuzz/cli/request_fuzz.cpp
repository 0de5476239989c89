// What a command socket server reads from a client, as the session daemon reads it: the end of
// the first JSON value found in chunks as they arrive, that value parsed, and the request record
// taken from it strictly. Nothing may crash or throw; a record that is accepted must write back
// and read again to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/cli/json_stream.h"
#include "internal/cli/json_text.h"
#include "internal/cli/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses how the rest arrives: in chunks of that many bytes (at least one).
  const std::size_t chunk = data[0] == 0 ? 1 : data[0];
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  vn::cli::JsonValueScanner scanner;
  std::optional<std::size_t> end;
  for (std::size_t at = 0; at < stream.size() && !end; at += chunk)
    end = scanner.feed(stream.substr(at, chunk));
  if (!end) end = scanner.finish();
  if (!end) return 0;
  if (*end > stream.size()) std::abort();

  auto value = vn::cli::parseJson(stream.substr(0, *end));
  if (!value || !value->is_object()) return 0;
  auto request = vn::cli::Request::fromJsonStrict(*value);
  if (!request) return 0;
  const vn::cli::Json written = request->toJson();
  auto reread = vn::cli::parseJson(vn::cli::compactJson(written));
  if (!reread) std::abort();
  auto again = vn::cli::Request::fromJsonStrict(*reread);
  if (!again || again->toJson() != written) std::abort();
  return 0;
}
