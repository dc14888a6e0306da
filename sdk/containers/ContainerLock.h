#pragma once
// The lock of a named container: a system-wide recursive mutex called after the container. A
// holder that dies leaves the mutex abandoned, and the next waiter takes it over.

// Creates or opens the mutex; null when the system refuses it.
void* ContainerLockOpen(const char* name);
// Waits without limit; false only when the wait itself failed.
bool ContainerLockAcquire(void* lock);
void ContainerLockRelease(void* lock);
void ContainerLockClose(void* lock);
