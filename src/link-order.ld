/* The code every run passes through besides its own functions: the start-up
   call through .init, and the stubs every call to memcpy and its kin goes
   through. lld puts both after all of .text, a page of their own far from
   the rest; before it, they share the pages of the code laid out first. */
SECTIONS {
  .init : { KEEP(*(SORT_NONE(.init))) }
  .iplt : { *(.iplt) }
} INSERT BEFORE .text;
