// How each group of template routes answers the registry logic's typed errors. Every error that
// no row names answers 500 with its text only logged. The routes differ on purpose: a live
// upload is "too many requests" to the push check, a revert and a delete, but a plain refusal
// (400) to the upload itself; a missing template is 404 except for the architecture change.
// Every change answers 503 while the replicas sharing the store cannot be coordinated.
#pragma once

#include "platform/http/status.h"
#include "registry/registry_logic/errors.h"
#include "registry/response/error_table.h"

namespace handlers {

using response::ErrorTable;

// The template description, and the look-up before a revert.
inline const ErrorTable kDescribeErrors{
    ErrorTable::Answer<registry_logic::VmNotFoundError>(http::StatusNotFound),
    ErrorTable::Answer<registry_logic::InvalidVmIdError>(http::StatusBadRequest),
};

// The push check.
inline const ErrorTable kPushCheckErrors{
    ErrorTable::Answer<registry_logic::VmNotFoundError>(http::StatusNotFound),
    ErrorTable::Answer<registry_logic::VersionAlreadyExistError>(http::StatusBadRequest),
    ErrorTable::Answer<registry_logic::InvalidVmIdError>(http::StatusBadRequest),
    ErrorTable::Answer<registry_logic::VersionUploadInProgressError>(http::StatusTooManyRequests),
};

// The start of an upload; any other failure is a 400 too, with its own message.
inline const ErrorTable kInitVersionErrors{
    ErrorTable::Answer<registry_logic::IncompatibleArchitecture>(http::StatusBadRequest),
    ErrorTable::Answer<registry_logic::VersionUploadInProgressError>(http::StatusBadRequest),
    ErrorTable::Answer<registry_logic::VersionAlreadyExistError>(http::StatusBadRequest),
    ErrorTable::Answer<registry_logic::InvalidVmIdError>(http::StatusBadRequest),
};

// Template deletion. A push of the template that is still running is not broken off.
inline const ErrorTable kDeleteErrors{
    ErrorTable::Answer<registry_logic::VmNotFoundError>(http::StatusNotFound),
    ErrorTable::Answer<registry_logic::InvalidVmIdError>(http::StatusBadRequest),
    ErrorTable::Answer<registry_logic::VersionUploadInProgressError>(http::StatusTooManyRequests),
    ErrorTable::Answer<registry_logic::CoordinationUnavailableError>(
        http::StatusServiceUnavailable),
};

// Revert.
inline const ErrorTable kRevertErrors{
    ErrorTable::Answer<registry_logic::VMVersionDoesNotExist>(http::StatusBadRequest),
    ErrorTable::Answer<registry_logic::VmNotFoundError>(http::StatusNotFound),
    ErrorTable::Answer<registry_logic::VersionUploadInProgressError>(http::StatusTooManyRequests),
    ErrorTable::Answer<registry_logic::InvalidVmIdError>(http::StatusBadRequest),
    ErrorTable::Answer<registry_logic::CoordinationUnavailableError>(
        http::StatusServiceUnavailable),
};

// Architecture change.
inline const ErrorTable kArchChangeErrors{
    ErrorTable::Answer<registry_logic::NoSuchTemplate>(http::StatusBadRequest),
    ErrorTable::Answer<registry_logic::InvalidVmIdError>(http::StatusBadRequest),
    ErrorTable::Answer<registry_logic::CoordinationUnavailableError>(
        http::StatusServiceUnavailable),
};

}  // namespace handlers
