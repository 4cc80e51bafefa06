#pragma once
// IPC_CHANNEL_API marks each call and class the libraries export; nothing else of them can be
// linked from outside. ELF systems build the libraries with hidden visibility and give these
// names the default one. Windows exports them from a DLL (IPC_CHANNEL_SHARED, set by the
// package for a shared build) and needs nothing for the static libraries.

#if defined(_WIN32)
#if defined(IPC_CHANNEL_SHARED) && defined(IPC_CHANNEL_BUILDING)
#define IPC_CHANNEL_API __declspec(dllexport)
#elif defined(IPC_CHANNEL_SHARED)
#define IPC_CHANNEL_API __declspec(dllimport)
#else
#define IPC_CHANNEL_API
#endif
#else
#define IPC_CHANNEL_API __attribute__((visibility("default")))
#endif
