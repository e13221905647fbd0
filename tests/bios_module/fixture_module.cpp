// A hand-written BIOS back-end module, built in variants that each change
// one thing the host checks. Its init counts in the host's qbm_fixture_inits
// (so a test sees whether module code ran) and keeps the record size it saw.
#include "overlay/bios_module.h"
#include "overlay/overlay_module_abi.h"
#include "overlay/overlay_runtime_id.h"

extern "C" int qbm_fixture_inits;
extern "C" uint32_t qbm_fixture_record_size;

#ifndef QBM_ABI
#define QBM_ABI PSX_BIOS_MODULE_ABI
#endif
#ifndef QBM_HASH
#define QBM_HASH OVERLAY_CODEGEN_HASH
#endif
#ifdef QBM_STALE_RID
#define QBM_RID (QUARRIN_OVERLAY_RUNTIME_ID ^ 0x10)
#else
#define QBM_RID QUARRIN_OVERLAY_RUNTIME_ID
#endif
#ifndef QBM_CRC
#define QBM_CRC 0x8D8CB7E4u  // SCPH-5501
#endif

#define QBM_EXPORT extern "C" __attribute__((visibility("default")))

static void fx_dispatch(CPUState*, uint32_t) {}
[[maybe_unused]] static void fx_dispatch_call(CPUState*, uint32_t, uint32_t) {}

static const PsxBiosImage k_image = {0x500, 0x600, 0x10000, 0x30000, 0, 0x80000, QBM_CRC, 0, "", "SCPH-5501", 0};
#ifdef QBM_INCOMPLETE
static const PsxBiosBackend k_backend = {&k_image, fx_dispatch, nullptr, nullptr, 0, nullptr, 0};
#else
static const PsxBiosBackend k_backend = {&k_image, fx_dispatch, fx_dispatch_call, nullptr, 0, nullptr, 0};
#endif

QBM_EXPORT uint32_t psx_bios_module_abi(void) { return QBM_ABI; }
QBM_EXPORT uint32_t psx_bios_module_codegen_hash(void) { return QBM_HASH; }
QBM_EXPORT uint64_t psx_bios_module_runtime_id(void) { return QBM_RID; }
QBM_EXPORT int psx_bios_module_init(OverlayCallbacks*, BiosModuleHostCallbacks* host)
{
    qbm_fixture_inits++;
    qbm_fixture_record_size = host ? host->size : 0;
#ifdef QBM_INIT_REFUSES
    return 0;
#else
    return host && host->size == sizeof(BiosModuleHostCallbacks);
#endif
}
#ifndef QBM_NO_BACKEND
QBM_EXPORT const PsxBiosBackend* psx_bios_module_backend(void) { return &k_backend; }
#endif
