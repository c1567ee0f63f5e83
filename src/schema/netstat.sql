CREATE TABLE IF NOT EXISTS `netstat` (
  `name` varchar(64) NOT NULL COMMENT '网络ID',
  `stats` json NULL COMMENT '统计信息',
  `uptime` int NOT NULL COMMENT '连续运行时长（秒）',
  `lastrpt` bigint NOT NULL COMMENT '最后上报时间戳（毫秒）',
  `deleted` tinyint NOT NULL DEFAULT 0 COMMENT '删除标记',
  `updated` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3) ON UPDATE CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`name`),
  KEY (`updated`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci
