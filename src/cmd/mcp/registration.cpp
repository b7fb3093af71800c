/*
 * Turns descriptor and schema text into the JSON payloads of the MCP registrations, checks the
 * servers they name, and submits the signed result. A register command reads its input through a
 * loader, which hands the bytes to the matching parser, and then fills one of the data structs.
 * EncodeRegistration writes that struct through its mapping overload, and SubmitRegistration
 * carries the encoded text to the node. The server checks stop at the first failure, so a caller
 * that returns on their error submits nothing. The functions keep no state of their own: results
 * pass from step to step in Result values.
 */
#include "cmd/mcp/registration.h"

#include <filesystem>
#include <fmt/format.h>

#include "base/fs.h"
#include "base/http.h"
#include "base/json_mapping.h"
#include "base/text.h"
#include "cmd/state.h"
#include "core/api_client.h"

namespace talmo::cmd::mcp {

namespace json = base::json;
using base::Error;
using base::Fail;
using base::Result;
using base::Wrap;

// The member names and options given here shape the text that gets signed, so changing one changes
// the payload. capabilityType and descriptor have no omit_empty and are written even when empty or
// null.
template <class IO>
void mapping(IO& io, MCPRegisterCapabilityData& d) {
  io.record("MCPRegisterCapabilityData", json::write_only);
  io.member("capabilityType", d.CapabilityType);
  io.member("descriptor", d.Descriptor, json::sorted_object);
  io.member("fileReferences", d.FileReferences, json::omit_empty);
}

template <class IO>
void mapping(IO& io, MCPRegisterProcedureData& d) {
  io.record("MCPRegisterProcedureData", json::write_only);
  io.member("opSchema", d.OpSchema, json::sorted_object);
  // Without omit_empty a false is written out, so the payload states the choice either way.
  io.member("deployServers", d.DeployServers);
  io.member("fileReferences", d.FileReferences, json::omit_empty);
}

template <class IO>
void mapping(IO& io, MCPRegisterServerData& d) {
  io.record("MCPRegisterServerData", json::write_only);
  io.member("serverSchema", d.ServerSchema, json::sorted_object);
  io.member("endpoint", d.Endpoint);
  io.member("autoRegister", d.AutoRegister);
  io.member("fileReferences", d.FileReferences, json::omit_empty);
}

// The mapping templates are defined in this source only, so the encoding has to be instantiated
// here; other sources call these plain overloads.
Result<std::string> EncodeRegistration(const MCPRegisterCapabilityData& d) { return json::Encode(d); }
Result<std::string> EncodeRegistration(const MCPRegisterProcedureData& d) { return json::Encode(d); }
Result<std::string> EncodeRegistration(const MCPRegisterServerData& d) { return json::Encode(d); }

namespace {

// Descriptors and schemas are hand-written files; anything larger is not one.
constexpr size_t kFileReadLimit = size_t{64} << 20;

// A JSON object, or null (which names no members).
Result<json::Value> ParseObject(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return Fail(std::move(v).error());
  // Arrays, strings, numbers and booleans fail here. Null goes on to the caller, which has to test
  // is_object() before it looks up a member.
  if (!v->is_object() && !v->is_null()) return Fail(json::KindError(*v, "map[string]interface {}"));
  return v;
}

}  // namespace

Result<json::Value> ParseDescriptor(std::string_view text) {
  auto v = ParseObject(text);
  if (!v) return Fail(Wrap("failed to parse descriptor JSON", std::move(v).error()));
  return v;
}

Result<json::Value> loadDescriptor(std::string_view descriptor) {
  std::error_code ec;
  // The error_code overload does not throw, and a failed lookup yields false. Inline JSON such as
  // {"a":1}, or text too long to be a path, therefore falls through to the parser. A file whose
  // name equals the text wins over the text.
  if (!std::filesystem::exists(std::string(descriptor), ec)) return ParseDescriptor(descriptor);
  auto data = base::fs::ReadFile(std::string(descriptor), kFileReadLimit);
  if (!data) return Fail(Wrap("failed to read descriptor file", std::move(data).error()));
  return ParseDescriptor(*data);
}

// The returned value is certain to be an object, because the field loop also turns null away.
// Callers may use find and operator[] on it without testing again.
Result<json::Value> ParseSchema(std::string_view bytes, SchemaKind kind) {
  const std::string_view what = kind == SchemaKind::kOpSchema ? "opschema" : "server schema";
  auto v = ParseObject(bytes);
  if (!v) return Fail(Wrap(fmt::format("failed to parse {} JSON", what), std::move(v).error()));
  for (std::string_view field : {"name", "version", "description"}) {
    // Only presence counts: "version": null passes. The text null fails on the first round, with
    // "missing required field in opschema: name" for an operation schema.
    if (!v->is_object() || v->find(field) == v->end()) {
      return Fail(Error(fmt::format("missing required field in {}: {}", what, field), base::ErrorKind::kInvalid));
    }
  }
  return v;
}

namespace {

Result<json::Value> LoadSchema(std::string_view path, SchemaKind kind) {
  auto data = base::fs::ReadFile(std::string(path), kFileReadLimit);
  if (!data) {
    return Fail(Wrap(kind == SchemaKind::kOpSchema ? "failed to read opschema file" : "failed to read server schema file",
                     std::move(data).error()));
  }
  return ParseSchema(*data, kind);
}

}  // namespace

Result<json::Value> loadOpSchema(std::string_view path) { return LoadSchema(path, SchemaKind::kOpSchema); }
Result<json::Value> loadServerSchema(std::string_view path) { return LoadSchema(path, SchemaKind::kServerSchema); }

std::string generateCapabilityURI(std::string_view hash, std::string_view capabilityType) {
  return fmt::format("talmo://{}/{}", base::text::ToLower(capabilityType), hash);
}

Result<void> validateServerEndpoint(std::string_view endpoint) {
  if (!endpoint.starts_with("http://") && !endpoint.starts_with("https://")) {
    return Fail(Error("endpoint must start with http:// or https://", base::ErrorKind::kInvalid));
  }
  if (endpoint.find(' ') != std::string_view::npos) {
    return Fail(Error("endpoint URL cannot contain spaces", base::ErrorKind::kInvalid));
  }
  // testServerConnection appends "/health" to the endpoint, and a trailing slash would make that
  // "//health".
  if (endpoint.ends_with('/')) {
    return Fail(Error("endpoint should not end with a trailing slash", base::ErrorKind::kInvalid));
  }
  return {};
}

Result<void> testServerConnection(std::string_view endpoint, std::chrono::milliseconds timeout) {
  base::http::TransportOptions topts;
  topts.limits.total = timeout;
  // The check reaches the server directly, whatever proxy the environment names.
  topts.use_environment_proxy = false;
  auto transport = base::http::NewCurlTransport(topts);
  // The reply's body is never looked at: it is dropped as it arrives.
  auto get = [&](const std::string& url) -> Result<int> {
    // Only web URLs are fetched: a schema file may name anything.
    TALMO_TRY(base::http::ValidateURL(url));
    base::http::Request req;
    req.url = url;
    req.on_body = [](std::string_view) { return true; };
    auto resp = transport->RoundTrip(base::Context::Background(), req);
    if (!resp) return Fail(std::move(resp).error());
    return resp->status;
  };
  auto status = get(std::string(endpoint) + "/health");
  // Only a request that failed outright leads to the second try. If "/health" answers 503, the
  // bare endpoint is not asked and the test fails below with that status.
  if (!status) {
    status = get(std::string(endpoint));
    if (!status) return Fail(Wrap("failed to connect to server", std::move(status).error()));
  }
  // Anything under 500 shows that a server is answering, so a 404 from one without a "/health"
  // route passes.
  if (*status >= 500) return Fail(Error(fmt::format("server returned error status: {}", *status), base::ErrorKind::kIO));
  return {};
}

// Servers are contacted one after another in list order, and the first bad entry or failed
// connection ends the check. Positions in the messages count from 0. A schema without "servers"
// passes with no request made.
Result<void> validateMCPServers(const json::Value& opSchema, std::chrono::milliseconds timeout) {
  // For a value that is not an object, the iterator is only a placeholder; the is_object() test on
  // the next line settles that case before the iterator is compared.
  auto it = opSchema.is_object() ? opSchema.find("servers") : opSchema.end();
  if (!opSchema.is_object() || it == opSchema.end()) return {};
  if (!it->is_array()) return Fail(Error("servers field must be an array", base::ErrorKind::kInvalid));
  for (size_t i = 0; i < it->size(); ++i) {
    const json::Value& server = (*it)[i];
    if (!server.is_object()) return Fail(Error(fmt::format("server {} must be an object", i), base::ErrorKind::kInvalid));
    auto endpoint = server.find("endpoint");
    if (endpoint == server.end() || !endpoint->is_string()) {
      return Fail(Error(fmt::format("server {} must have an endpoint field", i), base::ErrorKind::kInvalid));
    }
    const std::string url = endpoint->get<std::string>();
    if (auto ok = testServerConnection(url, timeout); !ok) {
      // The URL goes into the error as it stands, because the command handlers pass the result
      // through Cleaned. The log line below bypasses that step and cleans the URL itself.
      return Fail(Wrap(fmt::format("server {} ({}) validation failed", i, url), std::move(ok).error()));
    }
    McpLogger().Info(fmt::format("\u2705 Server {} ({}) validation passed", i, Clean(url)));
  }
  return {};
}

Result<void> deployMCPServer(std::string_view configPath, std::string_view /*endpoint*/) {
  std::error_code ec;
  const bool exists = std::filesystem::exists(std::string(configPath), ec);
  // A missing file gives false with ec clear. When ec is set the lookup itself failed, so the file
  // is not reported as absent.
  if (!exists && !ec) {
    return Fail(Error(fmt::format("deployment configuration file not found: {}", configPath), base::ErrorKind::kNotFound));
  }
  McpLogger().Info("Server deployment will be implemented in a future phase");
  return {};
}

// Entries are checked and handled one at a time, so those before a malformed entry have already
// been passed to deployMCPServer when the error is returned. A schema without "deployments" is a
// success.
Result<void> deployRequiredServers(const json::Value& opSchema) {
  auto it = opSchema.is_object() ? opSchema.find("deployments") : opSchema.end();
  if (!opSchema.is_object() || it == opSchema.end()) {
    McpLogger().Info("No server deployments specified in opschema");
    return {};
  }
  if (!it->is_array()) return Fail(Error("deployments field must be an array", base::ErrorKind::kInvalid));
  for (size_t i = 0; i < it->size(); ++i) {
    const json::Value& d = (*it)[i];
    if (!d.is_object()) return Fail(Error(fmt::format("deployment {} must be an object", i), base::ErrorKind::kInvalid));
    // Returns a pointer into the schema, or null when the key is absent or its value is not a
    // string. The pointer holds because opSchema is not changed during the loop.
    auto text = [&](std::string_view key) -> const json::Value* {
      auto m = d.find(key);
      return m != d.end() && m->is_string() ? &*m : nullptr;
    };
    const json::Value* name = text("name");
    if (name == nullptr) return Fail(Error(fmt::format("deployment {} must have a name field", i), base::ErrorKind::kInvalid));
    const json::Value* config = text("config");
    if (config == nullptr) {
      return Fail(Error(fmt::format("deployment {} must have a config field", i), base::ErrorKind::kInvalid));
    }
    const json::Value* endpoint = text("endpoint");
    if (endpoint == nullptr) {
      return Fail(Error(fmt::format("deployment {} must have an endpoint field", i), base::ErrorKind::kInvalid));
    }
    const std::string n = name->get<std::string>();
    McpLogger().Info("Deploying server: " + Clean(n));
    if (auto ok = deployMCPServer(config->get<std::string>(), endpoint->get<std::string>()); !ok) {
      return Fail(Wrap(fmt::format("failed to deploy server {}", n), std::move(ok).error()));
    }
    McpLogger().Info(fmt::format("\u2705 Server {} deployed successfully", Clean(n)));
  }
  return {};
}

// The payload arrives as a Result so that callers can pass EncodeRegistration's outcome straight
// in. An encoding failure is reported only after the node has answered the health check and the
// "creating" text is logged.
Result<std::string> SubmitRegistration(const NodeCommandOptions& options, cli::Command& cmd,
                                       Result<std::string> payload, std::string_view type, SubmitTexts texts) {
  base::log::Logger& log = McpLogger();
  auto client = NewNodeClient(options, cmd.GetString("node"), log);
  log.Info("Testing API connection...");
  if (auto ok = client->HealthCheck(base::Context::Background()); !ok) {
    return Fail(Wrap("failed to connect to ZADODUREDE node", std::move(ok).error()));
  }
  log.Info(texts.creating);
  if (!payload) return Fail(Wrap("failed to create transaction", std::move(payload).error()));
  // The payload is moved into the submission and must not be read afterwards.
  auto done = SignAndSubmit(options, log, *client, cmd.GetString("from"), std::move(*payload),
                            cmd.LookupFlag("fee")->uint_value(), type, "Submitting transaction to ZADODUREDE...");
  if (!done) return Fail(std::move(done).error());
  // The hash is cleaned once here, so callers can print the returned text as it is, for example
  // inside a URI.
  const std::string hash = Clean(done->reply.TransactionHash);
  cmd.Out() << texts.success << "\n"
            << "Transaction Hash: " << hash << "\n"
            << "Status: " << Clean(done->reply.Status) << "\n";
  return hash;
}

// A hash shorter than 16 characters is shown whole, still followed by the dots, because substr
// stops at the end of the text.
std::string ReferenceLine(const core::FileReference& ref) {
  return fmt::format("{} (hash: {}...)", Clean(ref.LocationHint), ref.ContentHash.substr(0, 16));
}

// A register command must call this before it runs, since SubmitRegistration looks up "node",
// "from" and "fee" by these names and uses the "fee" flag without a null test. The nullptr targets
// mean that no variable is bound.
void NodeAndSignerFlags(cli::Command& c) {
  Required(c.Flags().String(nullptr, "node", "", "URL of the ZADODUREDE node"));
  Required(c.Flags().String(nullptr, "from", "", "Address of the sender"));
  Required(c.Flags().Uint64(nullptr, "fee", 0, "Transaction fee"));
  DeprecatedSigningFlags(c);
}

}  // namespace talmo::cmd::mcp
