/*
 * Maps an error to an HTTP answer by scanning the rows in order. The first matching row answers
 * with its status and the error's text; with no match, Write logs the error and answers 500.
 */
#include "registry/response/error_table.h"

#include "registry/response/response.h"

namespace response {

int ErrorTable::StatusOf(const errors::Error& err) const {
  for (const Row& row : rows_) {
    if (row.matches(err)) return row.status;
  }
  return 0;
}

void ErrorTable::Write(http::ResponseWriter& w, const errors::Error& err,
                       const errors::Error& internal, std::source_location where) const {
  if (int status = StatusOf(err); status != 0) {
    ClientRequestError(w, status, err.Message());
    return;
  }
  InternalError(w, internal ? internal : err, where);
}

}  // namespace response
