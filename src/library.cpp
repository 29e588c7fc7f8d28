// The exported shared library is the core linked whole; its exported symbols carry PELTO_API.
