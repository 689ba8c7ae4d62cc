// ErrorTable: how one route or handler group answers the typed errors it can meet. Each row
// names an error type and the status it answers with the error's own text; an error that no row
// names is an internal error (500, its text only logged). Keeping the rows in one table per
// group makes the differences between routes visible in one place.
#pragma once

#include <initializer_list>
#include <source_location>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/http/response_writer.h"

namespace response {

class ErrorTable {
 public:
  struct Row {
    bool (*matches)(const errors::Error&);
    int status;
  };

  // One row: errors of type T (found anywhere in the error's tree) answer status.
  template <typename T>
  static Row Answer(int status) {
    return {[](const errors::Error& err) { return errors::As<T>(err) != nullptr; }, status};
  }

  ErrorTable(std::initializer_list<Row> rows) : rows_(rows) {}

  // The status of the first row that matches err; 0 when none does.
  int StatusOf(const errors::Error& err) const;

  // Answers err with the status of its row and its own text; an error of no row is logged as
  // `internal` (err itself when `internal` is empty) at the caller's location and answered 500.
  void Write(http::ResponseWriter& w, const errors::Error& err, const errors::Error& internal = {},
             std::source_location where = std::source_location::current()) const;

 private:
  std::vector<Row> rows_;
};

}  // namespace response
