#pragma once

#include <stddef.h>

/* Translation library of the menu-bar program. Every function returns 0 on success.
   The buffer functions write at most size bytes of UTF-8 text (no terminating zero) and store
   the number of bytes written in *length. A text longer than size is cut at the last whole
   character that fits and reported with VELRES_TRUNCATED. */

#if defined(__GNUC__)
#define VELRES_EXPORT __attribute__((visibility("default")))
#else
#define VELRES_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum
{
    VELRES_OK = 0,
    VELRES_BAD_ARGUMENT = 1,  /* a null pointer */
    VELRES_UNKNOWN_LANG = 2,  /* SetLang: no such language */
    VELRES_NO_LANG = 3,       /* GetTranslate: no language selected */
    VELRES_NOT_FOUND = 4,     /* GetTranslate: the text has no translation */
    VELRES_TRUNCATED = 5      /* the text did not fit into the buffer */
};

/* {"langs": [{"lang": ..., "name": ..., "no": ..., "code": ..., "order": ...}, ...]},
   Simplified Chinese first. */
VELRES_EXPORT int GetLangList(const char* appId, char* buffer, size_t size, size_t* length);

/* Makes lang (a "lang" of the list) current; later GetTranslate calls translate into it. */
VELRES_EXPORT int SetLang(const char* appId, const char* lang);

/* Translation of the English source text into the current language. */
VELRES_EXPORT int GetTranslate(const char* text, char* buffer, size_t size, size_t* length);

#ifdef __cplusplus
}
#endif
