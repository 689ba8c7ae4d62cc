/*
 * Runs the shared storage conformance suite against the S3 backend, with stores built by the S3
 * test fixture and appendsAndRenames turned off.
 */
#include "registry/storage/conformance.h"

#include "s3_fixture.h"

namespace storage::conformance {
namespace {

Stores MakeStores() {
  using namespace internal::backend::s3::testing;
  S3Stores s = MakeS3Stores(TestConfig("conformance"));
  Stores out{s.vms, s.images, s.stateFiles, s.backend};
  out.appendsAndRenames = false;
  return out;
}

INSTANTIATE_TEST_SUITE_P(S3, StorageConformanceTest, testing::Values(MakeStores));

}  // namespace
}  // namespace storage::conformance
