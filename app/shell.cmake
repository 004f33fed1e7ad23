# The program registers Qt Bluetooth's socket state for queued signals.
if(TARGET VelProxyPrint)
  target_link_libraries(VelProxyPrint PRIVATE Qt5::Bluetooth)
endif()
