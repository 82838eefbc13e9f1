// Symbol visibility for libkiv. Everything is hidden unless marked.
#pragma once

#define KIV_EXPORT __attribute__((visibility("default")))
