#pragma once
// The command record that the tool sends on both command sockets, and the keys of the answers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/cli/json_text.h"

namespace vn::cli {

struct Request {
  std::string cmd;
  int64_t x = 0;
  int64_t y = 0;
  std::string button;
  bool doubleClick = false;  // "double" on the wire
  std::string text;
  std::vector<std::string> keys;
  int64_t delta = 0;
  std::string path;
  std::string sessao;
  bool agora = false;

  // Every key but "cmd" is left out when it is zero, empty or false.
  Json toJson() const;
  // For servers that refuse a malformed record: a key holding a value of the wrong type (or an
  // integer that does not fit) makes the whole record unreadable.
  static std::optional<Request> fromJsonStrict(const Json& object);
  // For servers that read what they can: a key of the wrong type counts as absent.
  static Request fromJsonLenient(const Json& object);

  bool operator==(const Request&) const = default;
};

// Keys of the answers (requests use the record's own names above).
namespace key {
inline constexpr char kOk[] = "ok";
inline constexpr char kError[] = "error";
inline constexpr char kId[] = "id";
inline constexpr char kState[] = "state";
inline constexpr char kWidth[] = "width";
inline constexpr char kHeight[] = "height";
inline constexpr char kPlatform[] = "platform";
inline constexpr char kReceivesFiles[] = "recebe_arquivos";
inline constexpr char kMonitors[] = "monitores";
inline constexpr char kMonitor[] = "monitor";
inline constexpr char kKeysPressed[] = "teclas";
inline constexpr char kCharacters[] = "caracteres";
inline constexpr char kMessages[] = "mensagens";
inline constexpr char kHash[] = "hash";
inline constexpr char kAgeMs[] = "idade_ms";
inline constexpr char kPath[] = "path";
inline constexpr char kEntries[] = "entries";
inline constexpr char kParent[] = "parent";
inline constexpr char kFile[] = "arquivo";
inline constexpr char kRemoteFolder[] = "pasta_remota";
inline constexpr char kBytes[] = "bytes";
inline constexpr char kSeconds[] = "segundos";
inline constexpr char kText[] = "texto";
inline constexpr char kCopiedAgoS[] = "copiado_ha_s";
inline constexpr char kNoSession[] = "sem_sessao";
inline constexpr char kSwitchedOff[] = "desligado";
inline constexpr char kSessions[] = "sessoes";
inline constexpr char kComputer[] = "computador";
inline constexpr char kFps[] = "fps";
inline constexpr char kHint[] = "dica";
inline constexpr char kOrigin[] = "origem";
inline constexpr char kStable[] = "estavel";
inline constexpr char kWaitedMs[] = "esperou_ms";
inline constexpr char kVersion[] = "versao";
}  // namespace key

// Command names of the record.
namespace cmd {
inline constexpr char kStatus[] = "status";
inline constexpr char kScreenshot[] = "screenshot";
inline constexpr char kFrameInfo[] = "frame_info";
inline constexpr char kClick[] = "click";
inline constexpr char kMove[] = "move";
inline constexpr char kType[] = "type";
inline constexpr char kKey[] = "key";
inline constexpr char kScroll[] = "scroll";
inline constexpr char kClipboardGet[] = "clipboard_get";
inline constexpr char kClipboardSet[] = "clipboard_set";
inline constexpr char kMonitor[] = "monitor";
inline constexpr char kChat[] = "chat";
inline constexpr char kList[] = "list";
inline constexpr char kSend[] = "send";
inline constexpr char kDownload[] = "download";
inline constexpr char kDisconnect[] = "disconnect";
}  // namespace cmd

// The commands that the desktop application serves as well as the daemon.
bool servedByApp(const std::string& command);
// The commands after which the tool records the time of the action.
bool isInputCommand(const std::string& command);

// An answer {"ok": false, "error": text}.
Json failure(const std::string& text);

}  // namespace vn::cli
