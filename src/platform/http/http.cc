/*
 * Defines the package's shared error values and the plain-text answer helpers; NotFound is Error
 * with a fixed text and the 404 status.
 */
#include "platform/http/http.h"

#include <string>

namespace http {

const errors::Error ErrNotSupported = errors::New("feature not supported");
const errors::Error ErrConnectionClosed = errors::New("http: connection closed");
const errors::Error ErrContentLength =
    errors::New("http: wrote more than the declared Content-Length");
const errors::Error ErrUnexpectedEOF = errors::New("unexpected EOF");
const errors::Error ErrBodyNotAllowed =
    errors::New("http: request method or response status code does not allow body");

// The header fields are changed before WriteHeader, and WriteHeader comes before Write; a
// Content-Length set earlier by a handler would not match the text plus newline written here.
void Error(ResponseWriter& w, std::string_view text, int code) {
  http::Header& h = w.Header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(text);
  body.push_back('\n');
  (void)w.Write(body);
}

void NotFound(ResponseWriter& w, Request&) { Error(w, "404 page not found", StatusNotFound); }

}  // namespace http
