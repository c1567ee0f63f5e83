CREATE TABLE IF NOT EXISTS `device` (
  `id` int NOT NULL AUTO_INCREMENT COMMENT '自增主键',
  `network` varchar(64) NOT NULL COMMENT '网络ID',
  `node` int NOT NULL COMMENT '接入节点的设备编号',
  `type` varchar(16) NOT NULL COMMENT '设备类型：usb、net',
  `macaddr` varchar(64) NOT NULL COMMENT '网络设备的MAC地址',
  `ipaddr` varchar(64) NULL COMMENT '网络设备的IP地址',
  `extern` tinyint NULL COMMENT '0=网内设备；1=外部设备',
  `created` bigint NOT NULL COMMENT '创建时间（毫秒级时间戳）',
  `updated` bigint NOT NULL COMMENT '更新时间（毫秒级时间戳）',
  PRIMARY KEY (`id`),
  UNIQUE KEY `mac` (`macaddr`),
  KEY `netnode` (`network`, `node`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci
