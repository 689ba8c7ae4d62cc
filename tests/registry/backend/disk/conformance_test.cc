/*
 * Runs the shared storage conformance suite on the disk stores, each instance built fresh by
 * MakeStores.
 */
#include "registry/storage/conformance.h"

#include "registry/backend/disk/disk_fixture.h"

namespace storage::conformance {
namespace {

Stores MakeStores() {
  disk::testing::DiskStores d = disk::testing::MakeDiskStores();
  return Stores{d.vms, d.images, d.stateFiles, d.dir};
}

INSTANTIATE_TEST_SUITE_P(Disk, StorageConformanceTest, testing::Values(MakeStores));

}  // namespace
}  // namespace storage::conformance
