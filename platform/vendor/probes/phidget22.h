#pragma once
/* The temperature-probe library's C interface, the part the system calls: a manager that announces
 * attached channels to a handler on a library thread, temperature-sensor channels, and the common
 * channel calls. Every call answers a PhidgetReturnCode; 0 is success. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    EPHIDGET_OK = 0,
    EPHIDGET_TIMEOUT = 3,
    EPHIDGET_BUSY = 9,
    EPHIDGET_INVALIDARG = 21,
    EPHIDGET_UNKNOWNVAL = 51, /* no valid value: an open thermocouple input */
    EPHIDGET_NOTATTACHED = 52,
    EPHIDGET_CLOSED = 56
} PhidgetReturnCode;

typedef struct PhidgetObject* PhidgetHandle;
typedef struct PhidgetTemperatureSensorObject* PhidgetTemperatureSensorHandle;
typedef struct PhidgetManagerObject* PhidgetManagerHandle;
typedef int32_t Phidget_DeviceID;

/* The manager's handlers: the manager, the handler's context and the channel, which is valid only
 * during the call. */
typedef void (*PhidgetManager_OnAttachCallback)(PhidgetManagerHandle manager, void* context,
                                                PhidgetHandle channel);
typedef void (*PhidgetManager_OnDetachCallback)(PhidgetManagerHandle manager, void* context,
                                                PhidgetHandle channel);

PhidgetReturnCode PhidgetManager_create(PhidgetManagerHandle* manager);
/* Closes the manager first when it is open. */
PhidgetReturnCode PhidgetManager_delete(PhidgetManagerHandle* manager);
PhidgetReturnCode PhidgetManager_setOnAttachHandler(PhidgetManagerHandle manager,
                                                    PhidgetManager_OnAttachCallback handler, void* context);
PhidgetReturnCode PhidgetManager_setOnDetachHandler(PhidgetManagerHandle manager,
                                                    PhidgetManager_OnDetachCallback handler, void* context);
/* From now on the handler is called for every channel that is or becomes attached. */
PhidgetReturnCode PhidgetManager_open(PhidgetManagerHandle manager);
/* Returns once no handler call runs or will run; refused (EPHIDGET_BUSY) from a handler. */
PhidgetReturnCode PhidgetManager_close(PhidgetManagerHandle manager);

PhidgetReturnCode PhidgetTemperatureSensor_create(PhidgetTemperatureSensorHandle* channel);
/* Closes the channel first when it is open. */
PhidgetReturnCode PhidgetTemperatureSensor_delete(PhidgetTemperatureSensorHandle* channel);
/* Degrees Celsius; EPHIDGET_UNKNOWNVAL while the input has no valid value. */
PhidgetReturnCode PhidgetTemperatureSensor_getTemperature(PhidgetTemperatureSensorHandle channel,
                                                          double* temperature);

/* Matching: which channel of which board an opened handle attaches to (-1: any). Changing either
 * of an open handle is refused (EPHIDGET_BUSY); setting the value it has succeeds. */
PhidgetReturnCode Phidget_setChannel(PhidgetHandle channel, int number);
PhidgetReturnCode Phidget_setDeviceSerialNumber(PhidgetHandle channel, int32_t serialNumber);
/* Opens the handle and waits until a matching channel is attached. */
PhidgetReturnCode Phidget_openWaitForAttachment(PhidgetHandle channel, uint32_t timeoutMs);
PhidgetReturnCode Phidget_close(PhidgetHandle channel);

/* Of an attached channel (an opened handle, or the channel a manager handler receives). */
PhidgetReturnCode Phidget_getDeviceID(PhidgetHandle channel, Phidget_DeviceID* deviceId);
PhidgetReturnCode Phidget_getDeviceVersion(PhidgetHandle channel, int* version);
PhidgetReturnCode Phidget_getDeviceName(PhidgetHandle channel, const char** name);
PhidgetReturnCode Phidget_getChannelClassName(PhidgetHandle channel, const char** className);
PhidgetReturnCode Phidget_getDeviceSerialNumber(PhidgetHandle channel, int32_t* serialNumber);

/* The last failure of this thread: its code, a description (may be null) and a detail text copied
 * into `detail` (NUL-terminated, truncated to *detailLength bytes); *detailLength becomes the
 * length the whole text needs. */
PhidgetReturnCode Phidget_getLastError(PhidgetReturnCode* code, const char** description, char* detail,
                                       size_t* detailLength);

#ifdef __cplusplus
}
#endif
