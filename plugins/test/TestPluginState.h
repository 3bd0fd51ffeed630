/* What a test plug-in records about the calls it gets. Every test plug-in exports
   VlmTestGetState (cdecl), which returns its one record; the record lives as long as the library
   stays loaded. Shared by the plug-in source and the tests. */
#ifndef VELMIRA_TEST_PLUGIN_STATE_H
#define VELMIRA_TEST_PLUGIN_STATE_H

#include <windows.h>

#include <stdint.h>

#define VLM_TEST_INFO_SLOTS 64

typedef struct VlmTestState {
    int InfoCalls;                        /* GetPluginInfo calls */
    int HighestInfo;                      /* the highest info number asked for */
    int InfoAsked[VLM_TEST_INFO_SLOTS];   /* calls per info number, below VLM_TEST_INFO_SLOTS */
    int IsSupportedCalls;
    int GetPictureInfoCalls;
    int GetPictureCalls;
    int GetPreviewCalls;
    char LastFileName[260];               /* IsSupported's file name, cut to fit */
    uintptr_t LastData;                   /* IsSupported's data address */
    const void* LastBuffer;               /* GetPictureInfo's or GetPicture's data address */
    intptr_t LastLength;                  /* ... and length */
    int LastFlag;                         /* ... and flag */
    intptr_t LastProgressData;            /* the value GetPicture passed on to the callback */
    int LastProgressResult;               /* what the callback answered last */
    HLOCAL LastInfoText;                  /* the text handle GetPictureInfo handed out */
    HLOCAL LastBitmapInfo;                /* the two handles GetPicture handed out */
    HLOCAL LastBits;
    unsigned char LastSeen[2048];         /* the bytes at IsSupported's data address */
    UINT ErrorModeAtLoad;                 /* the loading thread's error mode, seen by DllMain */
} VlmTestState;

typedef VlmTestState* (__cdecl* VlmTestGetStateProc)(void);

/* Results of the test plug-ins besides 0 (success). */
#define VLM_SUPPORTED 0x5E     /* IsSupported: the data is of the plug-in's format */
#define VLM_ABORTED 1          /* the progress callback asked to stop */
#define VLM_NOT_MINE 2         /* the data is of another format */
#define VLM_BROKEN 3           /* the data is cut short or describes an impossible picture */
#define VLM_NO_MEMORY 4
#define VLM_NOT_IN_MEMORY 5    /* the flag asked for a file, which these plug-ins do not read */

/* The test picture format, little-endian:
     0  4 bytes  magic: "VTP1" (the ".vtp" plug-ins) or "VTPM" (the ".vtm" one)
     4  uint16   width, 1 to 4096
     6  uint16   height, 1 to 4096
     8  uint8    shape of the decoded bitmap (VLM_SHAPE_...)
     9  uint8    VLM_SHAPE_PAL4: colours in the palette, 1 to 16; otherwise 0
    10  2 bytes  0
    12  palette  VLM_SHAPE_PAL8: 256 colours; VLM_SHAPE_PAL4: the count above; each blue, green, red
        pixels   rows from the top, no padding: blue, green, red for the 24-bit shapes, one
                 palette index per pixel for the others */
#define VLM_HEADER_BYTES 12
#define VLM_SHAPE_BOTTOM_UP_24 0 /* 24 bits, rows stored from the bottom (positive height) */
#define VLM_SHAPE_TOP_DOWN_24 1  /* 24 bits, rows stored from the top (negative height) */
#define VLM_SHAPE_PAL8 2         /* 8 bits, 256-colour palette, biClrUsed 0 */
#define VLM_SHAPE_PAL4 3         /* 4 bits, short palette, biClrUsed = its colours */
/* The shapes below take 24-bit pixels, as VLM_SHAPE_BOTTOM_UP_24 does. */
#define VLM_SHAPE_V5_24 4        /* 24 bits behind a 124-byte header */
#define VLM_SHAPE_BITFIELDS_16 5 /* 16 bits, 5-6-5 masks behind a 40-byte header */
#define VLM_SHAPE_SHORT_BITS 6   /* 24 bits in a bits block one byte too short */
#define VLM_SHAPE_NO_BITS 7      /* success, but no bits block (a null handle) */
#define VLM_SHAPE_ZERO_WIDTH 8   /* a header that says the picture is 0 pixels wide */
#define VLM_SHAPE_HEADER_44 9    /* 24 bits behind a 44-byte header, a size no bitmap header has */
#define VLM_SHAPE_HUGE_HEADER 10 /* 24 bits, but the header says 30000 x 30000 pixels */

/* What ECHO_HEAD's IsSupported answers: a hash of the file name (none counts as empty) and of
   the 2048 bytes at data, never 0, so that the caller can tell every byte arrived. */
static inline int VlmHeadHash(const char* fileName, const unsigned char* data) {
    unsigned hash = 2166136261u;
    int i;
    for (; fileName && *fileName; ++fileName) hash = (hash ^ (unsigned char)*fileName) * 16777619u;
    for (i = 0; i < 2048; ++i) hash = (hash ^ data[i]) * 16777619u;
    return (int)(hash & 0x3FFFFFFF) | 1;
}

#endif
