#pragma once

// Symbols the server (or a peer plug-in loader) must see; everything else is
// built with hidden visibility.
#define KESMO_EXPORT __attribute__((visibility("default")))
