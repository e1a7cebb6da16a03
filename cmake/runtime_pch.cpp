// The object that carries the subsystems' shared precompiled header (cmake/QvraBuild.cmake).
