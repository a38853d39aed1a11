/* The core library is built from its module archives; this unit only gives
 * the shared library a translation unit of its own. */
