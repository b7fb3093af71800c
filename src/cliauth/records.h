// The JSON the device login exchanges with the server: the authorization it hands out, the
// status answers while the user decides, its error answers, and the two request bodies. Each
// record lists its members once (base/json_mapping.h) for writing and lenient decoding.
#pragma once

#include <cstdint>
#include <string>

#include "base/json_mapping.h"

namespace talmo::cliauth {

// The server's answer to the initiation.
struct DeviceAuthorization {
  std::string DeviceCode;               // polling credential; never shown or logged
  std::string UserCode;                 // what the user compares in the browser
  std::string VerificationURI;          // page where the code is typed in
  std::string VerificationURIComplete;  // page with the code filled in; the one opened
  int64_t ExpiresIn = 0;                // seconds
  int64_t Interval = 0;                 // seconds
};

template <class IO>
void mapping(IO& io, DeviceAuthorization& a) {
  io.record("cliauth.DeviceAuthorization");
  io.member("device_code", a.DeviceCode);
  io.member("user_code", a.UserCode);
  io.member("verification_uri", a.VerificationURI);
  io.member("verification_uri_complete", a.VerificationURIComplete);
  io.member("expires_in", a.ExpiresIn);
  io.member("interval", a.Interval);
}

// One answer of the status route.
struct StatusResponse {
  std::string Status;  // "approved", "denied", "expired", "slow_down", or pending
  std::string JWT;
  std::string Error;
  int64_t Interval = 0;  // seconds; a slow_down's new period when above 0
};

template <class IO>
void mapping(IO& io, StatusResponse& s) {
  io.record("cliauth.statusResponse");
  io.member("status", s.Status);
  io.member("jwt", s.JWT);
  io.member("error", s.Error);
  io.member("interval", s.Interval);
}

// The body of a refused answer.
struct ErrorResponse {
  std::string Error;
  std::string Message;
};

template <class IO>
void mapping(IO& io, ErrorResponse& e) {
  io.record("cliauth.errorResponse", base::json::read_only);
  io.member("error", e.Error);
  io.member("message", e.Message);
}

struct InitiateRequest {
  std::string Client;
};

template <class IO>
void mapping(IO& io, InitiateRequest& r) {
  io.record("cliauth.initiateRequest", base::json::write_only);
  io.member("client", r.Client);
}

struct StatusRequest {
  std::string Token;  // the device code
};

template <class IO>
void mapping(IO& io, StatusRequest& r) {
  io.record("cliauth.statusRequest", base::json::write_only);
  io.member("token", r.Token);
}

}  // namespace talmo::cliauth
