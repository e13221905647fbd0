/* The guest programs' 5x7 font (guest/lib/font5x7.c). */
#ifndef QUARRIN_FONT5X7_H
#define QUARRIN_FONT5X7_H

#define FONT5X7_W 5
#define FONT5X7_H 7

extern const unsigned char font5x7_glyphs[64][7];
/* The seven rows of character c; characters without a glyph show as '?'. */
const unsigned char* font5x7_glyph(int c);

#endif
