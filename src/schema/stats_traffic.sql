CREATE TABLE IF NOT EXISTS `stats_traffic` (
  `id` int NOT NULL AUTO_INCREMENT COMMENT '自增主键',
  `sn` varchar(128) NOT NULL COMMENT '设备序列号',
  `at` varchar(20) NOT NULL COMMENT '数据时间点（分钟级）',
  `agg` tinyint NOT NULL COMMENT '数据聚合单位（分钟）',
  `rate_u` float NOT NULL COMMENT '上行速率（byte/s）',
  `rate_d` float NOT NULL COMMENT '下行速率（byte/s）',
  `chans` varchar(255) NOT NULL COMMENT '频段（CSV）',
  `sids` text NOT NULL COMMENT '会话ID（CSV）',
  `created` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  INDEX `sn_at` (`sn`, `at`),
  INDEX `created` (`created`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci COMMENT='统计聚合：节点数据流'
