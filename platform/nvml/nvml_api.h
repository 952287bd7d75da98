// Declarations of the parts of NVIDIA's management library (libnvidia-ml.so.1)
// that gpu-metrics uses. Types, constants and entry points match the
// library's binary interface, so a program built against them runs unchanged
// on a machine with NVIDIA's driver.
#ifndef NVML_API_H
#define NVML_API_H

#ifdef __cplusplus
#include <cstddef>
extern "C" {
#else
#include <stddef.h>
#endif

// Default visibility lets a library that defines these (the stand-in) export
// them from a build with hidden visibility; callers are unaffected.
#define NVML_API __attribute__((visibility("default")))

typedef enum nvmlReturn_enum {
    NVML_SUCCESS = 0,
    NVML_ERROR_UNINITIALIZED = 1,
    NVML_ERROR_INVALID_ARGUMENT = 2,
    NVML_ERROR_NOT_SUPPORTED = 3,
    NVML_ERROR_NO_PERMISSION = 4,
    NVML_ERROR_NOT_FOUND = 6,
    NVML_ERROR_INSUFFICIENT_SIZE = 7,
    NVML_ERROR_DRIVER_NOT_LOADED = 9,
    NVML_ERROR_GPU_IS_LOST = 15,
    NVML_ERROR_UNKNOWN = 999
} nvmlReturn_t;

// A device handle is opaque to callers.
typedef struct nvmlDevice_st *nvmlDevice_t;

#define NVML_PCI_BUS_ID_LEGACY_SIZE 16
#define NVML_PCI_BUS_ID_SIZE 32

// PCI information, version 3 of the record.
typedef struct nvmlPciInfo_st {
    char busIdLegacy[NVML_PCI_BUS_ID_LEGACY_SIZE];
    unsigned int domain;
    unsigned int bus;
    unsigned int device;
    unsigned int pciDeviceId;
    unsigned int pciSubSystemId;
    char busId[NVML_PCI_BUS_ID_SIZE];
} nvmlPciInfo_t;

typedef struct nvmlMemory_st {
    unsigned long long total;
    unsigned long long free;
    unsigned long long used;
} nvmlMemory_t;

typedef struct nvmlUtilization_st {
    unsigned int gpu;
    unsigned int memory;
} nvmlUtilization_t;

typedef enum nvmlClockType_enum { NVML_CLOCK_GRAPHICS = 0 } nvmlClockType_t;

typedef enum nvmlTemperatureSensors_enum { NVML_TEMPERATURE_GPU = 0 } nvmlTemperatureSensors_t;

typedef enum nvmlEnableState_enum {
    NVML_FEATURE_DISABLED = 0,
    NVML_FEATURE_ENABLED = 1
} nvmlEnableState_t;

typedef enum nvmlMemoryErrorType_enum {
    NVML_SINGLE_BIT_ECC = 0, // corrected
    NVML_DOUBLE_BIT_ECC = 1  // uncorrected
} nvmlMemoryErrorType_t;

typedef enum nvmlEccCounterType_enum {
    NVML_VOLATILE_ECC = 0, // since the last clear or driver load
    NVML_AGGREGATE_ECC = 1 // over the life of the device
} nvmlEccCounterType_t;

NVML_API nvmlReturn_t nvmlInit_v2(void);
NVML_API nvmlReturn_t nvmlShutdown(void);
NVML_API nvmlReturn_t nvmlDeviceGetCount_v2(unsigned int *deviceCount);
NVML_API nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned int index, nvmlDevice_t *device);
NVML_API nvmlReturn_t nvmlDeviceGetName(nvmlDevice_t device, char *name, unsigned int length);
NVML_API nvmlReturn_t nvmlDeviceGetPciInfo_v3(nvmlDevice_t device, nvmlPciInfo_t *pci);
NVML_API nvmlReturn_t nvmlDeviceGetFanSpeed(nvmlDevice_t device, unsigned int *speed);
NVML_API nvmlReturn_t nvmlDeviceGetClockInfo(nvmlDevice_t device, nvmlClockType_t type,
                                             unsigned int *clock);
NVML_API nvmlReturn_t nvmlDeviceGetMemoryInfo(nvmlDevice_t device, nvmlMemory_t *memory);
NVML_API nvmlReturn_t nvmlDeviceGetUtilizationRates(nvmlDevice_t device,
                                                    nvmlUtilization_t *utilization);
NVML_API nvmlReturn_t nvmlDeviceGetEccMode(nvmlDevice_t device, nvmlEnableState_t *current,
                                           nvmlEnableState_t *pending);
NVML_API nvmlReturn_t nvmlDeviceGetTotalEccErrors(nvmlDevice_t device,
                                                  nvmlMemoryErrorType_t errorType,
                                                  nvmlEccCounterType_t counterType,
                                                  unsigned long long *eccCount);
NVML_API nvmlReturn_t nvmlDeviceClearEccErrorCounts(nvmlDevice_t device,
                                                    nvmlEccCounterType_t counterType);
NVML_API nvmlReturn_t nvmlDeviceGetTemperature(nvmlDevice_t device,
                                               nvmlTemperatureSensors_t sensorType,
                                               unsigned int *temp);

#ifdef __cplusplus
}
#endif

// The library's records are laid out exactly so; a mismatch would corrupt
// memory on a real machine.
#ifdef __cplusplus
#define NVML_STATIC_ASSERT static_assert
#else
#define NVML_STATIC_ASSERT _Static_assert
#endif
NVML_STATIC_ASSERT(sizeof(nvmlReturn_t) == 4, "nvmlReturn_t is a 32-bit enum");
NVML_STATIC_ASSERT(sizeof(nvmlPciInfo_t) == 68, "nvmlPciInfo_t v3 layout");
NVML_STATIC_ASSERT(offsetof(nvmlPciInfo_t, domain) == 16, "nvmlPciInfo_t v3 layout");
NVML_STATIC_ASSERT(offsetof(nvmlPciInfo_t, busId) == 36, "nvmlPciInfo_t v3 layout");
NVML_STATIC_ASSERT(sizeof(nvmlMemory_t) == 24, "nvmlMemory_t layout");
NVML_STATIC_ASSERT(sizeof(nvmlUtilization_t) == 8, "nvmlUtilization_t layout");
#undef NVML_STATIC_ASSERT

#endif
