// The one definition the web-view SDK's header takes from the Windows SDK's
// EventToken.h, which mingw-w64 does not ship: the token its add_/remove_
// event methods trade.
#pragma once

#ifndef VELTRANI_EVENT_TOKEN_DEFINED
#define VELTRANI_EVENT_TOKEN_DEFINED
typedef struct EventRegistrationToken {
    __int64 value;
} EventRegistrationToken;
#endif
